# The Arm builds' tests (arm64, armhf), run under qemu-user on the build machine (included by
# tests/CMakeLists.txt before its targets, so that every test program gets the emulator command set
# here). The qemu command itself is the toolchain file's.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# qemu passes no line rate above 460,800 to a pty: the stand-in, preloaded into the emulated program
# (never into qemu itself), sets 460,800 in place of 3,000,000 and reports 3,000,000 back.
add_library(zel_baud_standin SHARED ${CMAKE_CURRENT_SOURCE_DIR}/qemu/baud_standin.cpp)
set_target_properties(zel_baud_standin PROPERTIES OUTPUT_NAME zel-baud-standin)

# /proc shows the emulated program's system calls by the host's numbers (tests/task_state_posix.h);
# the host's compiler knows them.
set(zel_host_calls "")
foreach(call ppoll poll futex write)
  execute_process(COMMAND sh -c "printf '#include <sys/syscall.h>\\nSYS_${call}\\n' | cc -E -P -x c -"
                  OUTPUT_VARIABLE number OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(number MATCHES "^[0-9]+$")
    list(APPEND zel_host_calls "${call}=${number}")
  endif()
endforeach()
string(JOIN ":" zel_host_calls ${zel_host_calls})
if(NOT zel_host_calls MATCHES "ppoll=[0-9]+.*futex=[0-9]+.*write=[0-9]+")
  message(FATAL_ERROR "The host's system call numbers are unknown: its cc gave \"${zel_host_calls}\"")
endif()

# qemu's -E splits its value at commas: neither may hold one.
set(zel_standin_path "${CMAKE_CURRENT_BINARY_DIR}/libzel-baud-standin.so")
if(zel_standin_path MATCHES ",")
  message(FATAL_ERROR "qemu cannot preload from a path with a comma: ${zel_standin_path}")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CROSSCOMPILING_EMULATOR} -E "LD_PRELOAD=${zel_standin_path}"
    -E "ZEL_HOST_SYSCALLS=${zel_host_calls}")

# The end-to-end runs: the emulated zel-io, through the same command, against a native zel-sim, and
# compared with the native zel-io. Build those first: cmake --build build --target zel-sim zel-io.
set(ZEL_NATIVE_BUILD ${PROJECT_SOURCE_DIR}/build CACHE PATH
    "The native build whose zel-sim the emulated end-to-end runs play against, and whose zel-io they match")
set(zel_prefix "")
foreach(word ${CMAKE_CROSSCOMPILING_EMULATOR})
  if(word MATCHES "[' ]")
    message(FATAL_ERROR "The emulator command cannot be handed to the end-to-end tests: ${word}")
  endif()
  string(APPEND zel_prefix " ${word}")
endforeach()
string(STRIP "${zel_prefix}" zel_prefix)

add_test(NAME e2e.test_emulated COMMAND ${Python3_EXECUTABLE} -m unittest -v test_emulated
         WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/e2e)
set_tests_properties(e2e.test_emulated PROPERTIES TIMEOUT 600
  ENVIRONMENT "ZEL_IO=$<TARGET_FILE:zel-io>;ZEL_NATIVE_IO=${ZEL_NATIVE_BUILD}/zel-io;ZEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")

# Left out under qemu, each for its reason, on both targets; the native build runs them all.
#   SerialOpen.LineIsRaw8N1At3MBaudWithoutFlowControl: qemu cannot set the rate, and the stand-in's
#     3,000,000 is what this case would check.
#   DeviceRelease.SecondSignalEndsWith125UnderTransfersInProgress: the threadsafe death test runs the
#     program again by itself, and an Arm program starts only through qemu (no binfmt_misc in a
#     container).
#   scripts.* (not added in a cross-built tree, CMakeLists.txt): they check host files and run the
#     programs directly; the native build runs them.
function(zel_arm_tests_done)
  set(include ${CMAKE_CURRENT_BINARY_DIR}/arm_tests.cmake)
  file(WRITE ${include}
    "set_tests_properties(SerialOpen.LineIsRaw8N1At3MBaudWithoutFlowControl\n"
    "  DeviceRelease.SecondSignalEndsWith125UnderTransfersInProgress PROPERTIES DISABLED TRUE)\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include})
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test ${tests})
    if(test MATCHES "^e2e\\.")
      set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT_MODIFICATION
                   "ZEL_IO_PREFIX=set:${zel_prefix}" "ZEL_SIM=set:${ZEL_NATIVE_BUILD}/zel-sim")
    endif()
  endforeach()
endfunction()
cmake_language(DEFER CALL zel_arm_tests_done)
