# The packages, made by CPack from the install rules: a .deb from a Linux tree, a zip from the Windows
# tree. scripts/package runs both into dist/. The version carries the build stamp, 1.1.0+YYYYMMDD.HHMMSS,
# so that two builds of one release tell apart; a build without a stamp is plain 1.1.0.
if(zel_stamp)
  set(ZEL_PACKAGE_VERSION "${PROJECT_VERSION}+${zel_stamp}")
else()
  set(ZEL_PACKAGE_VERSION "${PROJECT_VERSION}")
endif()

set(CPACK_PACKAGE_NAME zel-io)
set(CPACK_PACKAGE_VERSION "${ZEL_PACKAGE_VERSION}")
set(CPACK_PACKAGE_VENDOR "the zel-io authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "plays 12-bit sample sets through a measuring device on a serial port")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_STRIP_FILES ON)
# The maintainer and the homepage are the packager's (ZEL_MAINTAINER, ZEL_HOMEPAGE): cpack reads them
# as it makes each package, so a tree configured earlier packages with the settings of the moment.
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/cmake/PackagerSettings.cmake")

# The user guides of docs/ (docs/dev/ holds the maintainers' notes, which neither package carries).
file(GLOB ZEL_USER_GUIDES CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/docs/*.md")

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "zel-io-${ZEL_PACKAGE_VERSION}-win64")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  # The texts beside zel-io.exe, with CRLF line ends for Notepad. libgcrypt and libgpg-error are linked
  # in statically, so the zip carries their licence and the exact sources a user needs to relink.
  set(zel_zip_dir "${CMAKE_BINARY_DIR}/zip")
  execute_process(COMMAND git describe --always --dirty --abbrev=40 WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                  OUTPUT_VARIABLE ZEL_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT ZEL_COMMIT)
    set(ZEL_COMMIT "unknown (not built from a git checkout)")
  endif()
  # README.txt is written by cmake/PackagerSettings.cmake as the zip is made; these are what it fills in.
  set(CPACK_ZEL_README_IN "${PROJECT_SOURCE_DIR}/cmake/README.txt.in")
  set(CPACK_ZEL_README "${zel_zip_dir}/README.txt")
  set(CPACK_ZEL_COMMIT "${ZEL_COMMIT}")

  function(zel_crlf_copy from to)
    # Only the zip needs these texts: a Windows build on a machine without Debian's packages still builds,
    # and the zip's check in scripts/check finds the text missing.
    if(NOT EXISTS "${from}")
      message(WARNING "${from} is missing: the Windows zip needs it (scripts/ensure-packages check)")
      return()
    endif()
    set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${from}")
    file(READ "${from}" text)
    string(REPLACE "\r\n" "\n" text "${text}")
    string(REPLACE "\n" "\r\n" text "${text}")
    file(WRITE "${to}" "${text}")
  endfunction()
  zel_crlf_copy("${PROJECT_SOURCE_DIR}/LICENSE" "${zel_zip_dir}/LICENSE.txt")
  zel_crlf_copy(/usr/share/common-licenses/LGPL-2.1 "${zel_zip_dir}/LGPL-2.1.txt")
  zel_crlf_copy(/usr/share/doc/libgcrypt-mingw-w64-dev/copyright "${zel_zip_dir}/libgcrypt-copyright.txt")
  zel_crlf_copy(/usr/share/doc/libgpg-error-mingw-w64-dev/copyright "${zel_zip_dir}/libgpg-error-copyright.txt")

  set(sources "zel-io ${ZEL_PACKAGE_VERSION} for Windows is built from these sources.\n\n"
              "zel-io: the zel-io project, commit ${ZEL_COMMIT}\n\n")
  foreach(pkg libgcrypt-mingw-w64-dev libgpg-error-mingw-w64-dev)
    execute_process(COMMAND dpkg-query -W "-f=\${Version} \${source:Package} \${source:Version}" ${pkg}
                    OUTPUT_VARIABLE info RESULT_VARIABLE failed ERROR_QUIET)
    if(failed)
      message(WARNING "dpkg-query knows no ${pkg}: the Windows zip cannot name its Debian source")
      string(APPEND sources "${pkg}: not installed from Debian's packages on the machine that built this\n\n")
      continue()
    endif()
    separate_arguments(info UNIX_COMMAND "${info}")
    list(GET info 0 version)
    list(GET info 1 source)
    list(GET info 2 source_version)
    string(APPEND sources "${pkg} ${version} (Debian 12), linked statically: Debian source package "
                          "${source} ${source_version}\n  apt-get source ${source}=${source_version}\n\n")
  endforeach()
  string(APPEND sources "To relink, build zel-io with its mingw preset against the changed libraries "
                        "(cmake --preset mingw, then cmake --build build-win).\n")
  file(WRITE "${zel_zip_dir}/SOURCES.txt.lf" ${sources})
  zel_crlf_copy("${zel_zip_dir}/SOURCES.txt.lf" "${zel_zip_dir}/SOURCES.txt")
  set(ZEL_ZIP_TEXTS README.txt LICENSE.txt LGPL-2.1.txt libgcrypt-copyright.txt libgpg-error-copyright.txt
      SOURCES.txt)
  list(TRANSFORM ZEL_ZIP_TEXTS PREPEND "${zel_zip_dir}/")

  # The user guides and the sample set, with CRLF too; the guides go into docs\ of the zip, but for those
  # of the virtual device and of Linux's serial ports, which a Windows user does not have.
  set(ZEL_ZIP_DOCS "")
  foreach(guide ${ZEL_USER_GUIDES})
    get_filename_component(name "${guide}" NAME)
    if(name STREQUAL "zel-sim.md" OR name STREQUAL "linux-serial.md")
      continue()
    endif()
    zel_crlf_copy("${guide}" "${zel_zip_dir}/docs/${name}")
    list(APPEND ZEL_ZIP_DOCS "${zel_zip_dir}/docs/${name}")
  endforeach()
  zel_crlf_copy("${PROJECT_SOURCE_DIR}/examples/sine.txt" "${zel_zip_dir}/sine.txt")
  list(APPEND ZEL_ZIP_TEXTS "${zel_zip_dir}/sine.txt")

  # The manual as one HTML page with its own style, for a machine without man. mandoc's page is the same
  # for the same source (groff's carries the time it was made, and needs more than groff-base).
  find_program(ZEL_MANDOC mandoc)
  set(ZEL_ZIP_MANUAL "${zel_zip_dir}/zel-io.html")
  # It is the page of the zip: cmake/WindowsManual.cmake takes out what only the Linux package has and
  # puts in the zip's own names of the files.
  if(ZEL_MANDOC)
    set(zel_zip_page "${zel_zip_dir}/zel-io.1")
    add_custom_command(OUTPUT "${ZEL_ZIP_MANUAL}"
                       COMMAND "${CMAKE_COMMAND}" "-DZEL_PAGE_IN=${PROJECT_SOURCE_DIR}/docs/zel-io.1"
                               "-DZEL_PAGE_OUT=${zel_zip_page}" -P "${PROJECT_SOURCE_DIR}/cmake/WindowsManual.cmake"
                       COMMAND "${ZEL_MANDOC}" -Thtml "${zel_zip_page}" > "${ZEL_ZIP_MANUAL}"
                       DEPENDS "${PROJECT_SOURCE_DIR}/docs/zel-io.1" "${PROJECT_SOURCE_DIR}/cmake/WindowsManual.cmake")
    add_custom_target(zel_manual_html ALL DEPENDS "${ZEL_ZIP_MANUAL}")
  else()
    message(WARNING "mandoc is not installed: the Windows zip misses zel-io.html (scripts/ensure-packages check)")
  endif()
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # CPack names the build machine's architecture unless told: a cross-built tree says its own (its
  # toolchain file's ZEL_DEB_ARCH, arm64 or armhf). The install step strips with the cross binutils'
  # strip (CMAKE_STRIP), and dpkg-shlibdeps reads Depends from that architecture's libraries installed
  # beside the native ones.
  if(CMAKE_CROSSCOMPILING)
    if(NOT ZEL_DEB_ARCH)
      message(FATAL_ERROR "A cross-built .deb needs its Debian architecture (ZEL_DEB_ARCH of the toolchain file)")
    endif()
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${ZEL_DEB_ARCH})
  endif()
  # The long description, each line within Debian's 80 columns; CPack puts the summary above it.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "zel-io streams 12-bit samples at 3,000,000 baud to a measuring device in\n"
      "blocks of 1000 under block-wise flow control and writes the two values\n"
      "measured per sample as a CSV table. It plays plain sample texts and\n"
      "encrypted sample files, and draws a result table as SVG. zel-sim, a virtual\n"
      "device on a pseudo-terminal, lets a sample set be tried without hardware.")
  # The armhf build is ARMv7 with hard float: say which Raspberry Pis that is, since the 32-bit
  # Raspberry Pi OS installs armhf packages on the ARMv6 boards too, where the programs cannot run.
  if(ZEL_DEB_ARCH STREQUAL "armhf")
    list(APPEND CPACK_DEBIAN_PACKAGE_DESCRIPTION "\n"
         ".\n"
         "This build is for ARMv7 with hard float: the Raspberry Pi 2 and later,\n"
         "the Zero 2 W included, under the 32-bit Raspberry Pi OS. It does not run\n"
         "on the Raspberry Pi 1 or the Pi Zero and Zero W (ARMv6).")
  endif()
  string(JOIN "" CPACK_DEBIAN_PACKAGE_DESCRIPTION ${CPACK_DEBIAN_PACKAGE_DESCRIPTION})

  # The manual pages as Debian installs them: gzip -9n, with neither a name nor a time in the header, so
  # that two builds of one page give the same bytes.
  find_program(ZEL_GZIP gzip REQUIRED)
  set(zel_deb_dir "${CMAKE_BINARY_DIR}/deb")
  set(ZEL_MAN_PAGES "")
  foreach(page zel-io.1 zel-sim.1)
    add_custom_command(OUTPUT "${zel_deb_dir}/${page}.gz"
                       COMMAND "${ZEL_GZIP}" -9n -c "${PROJECT_SOURCE_DIR}/docs/${page}" > "${zel_deb_dir}/${page}.gz"
                       DEPENDS "${PROJECT_SOURCE_DIR}/docs/${page}")
    list(APPEND ZEL_MAN_PAGES "${zel_deb_dir}/${page}.gz")
  endforeach()
  # The documents of /usr/share/doc/zel-io as dh_compress leaves them: gzip -9n for those over 4 kB (the
  # sample set included), plain below that; the copyright file stays plain whatever its size.
  set(ZEL_DEB_DOCS "")
  set(ZEL_DEB_GZIPPED "")
  set(ZEL_DEB_EXAMPLES "")
  foreach(doc "${PROJECT_SOURCE_DIR}/README.md" ${ZEL_USER_GUIDES} "${PROJECT_SOURCE_DIR}/examples/sine.txt")
    # A document that grows past 4 kB, or shrinks below, configures the tree again.
    set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${doc}")
    get_filename_component(name "${doc}" NAME)
    file(SIZE "${doc}" size)
    set(installed "${doc}")
    if(size GREATER 4096)
      set(installed "${zel_deb_dir}/doc/${name}.gz")
      add_custom_command(OUTPUT "${installed}"
                         COMMAND "${CMAKE_COMMAND}" -E make_directory "${zel_deb_dir}/doc"
                         COMMAND "${ZEL_GZIP}" -9n -c "${doc}" > "${installed}"
                         DEPENDS "${doc}")
      list(APPEND ZEL_DEB_GZIPPED "${installed}")
    endif()
    if(name STREQUAL "sine.txt")
      list(APPEND ZEL_DEB_EXAMPLES "${installed}")
    else()
      list(APPEND ZEL_DEB_DOCS "${installed}")
    endif()
  endforeach()
  # The release notes, made again by cmake/PackagerSettings.cmake as the .deb is made, with its maintainer.
  set(CPACK_ZEL_NO_MAINTAINER "zel-io local build <no-maintainer@invalid>")
  set(CPACK_ZEL_CHANGELOG_MD "${PROJECT_SOURCE_DIR}/CHANGELOG.md")
  set(CPACK_ZEL_CHANGELOG_SCRIPT "${PROJECT_SOURCE_DIR}/cmake/DebianChangelog.cmake")
  set(CPACK_ZEL_STAMP "${zel_stamp}")
  set(ZEL_CHANGELOG "${zel_deb_dir}/changelog.gz")
  set(CPACK_ZEL_CHANGELOG "${ZEL_CHANGELOG}")
  add_custom_command(OUTPUT "${ZEL_CHANGELOG}"
                     COMMAND "${CMAKE_COMMAND}" "-DZEL_CHANGELOG_OUT=${ZEL_CHANGELOG}"
                             "-DZEL_CHANGELOG_MD=${CPACK_ZEL_CHANGELOG_MD}"
                             "-DZEL_CHANGELOG_VERSION=${ZEL_PACKAGE_VERSION}" "-DZEL_CHANGELOG_STAMP=${zel_stamp}"
                             "-DZEL_CHANGELOG_MAINTAINER=${CPACK_ZEL_NO_MAINTAINER}"
                             -P "${CPACK_ZEL_CHANGELOG_SCRIPT}"
                     DEPENDS "${CPACK_ZEL_CHANGELOG_MD}" "${CPACK_ZEL_CHANGELOG_SCRIPT}" VERBATIM)
  add_custom_target(zel_deb_texts ALL DEPENDS ${ZEL_MAN_PAGES} ${ZEL_DEB_GZIPPED} "${ZEL_CHANGELOG}")
endif()

include(CPack)
