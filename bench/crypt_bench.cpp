// Encrypting and decrypting a sample text near the longest a player reads back, in format 1 (CFB) and
// format 2 (GCM, its tag checked): base64 and AES only, no sample parsing. Bytes per second count the
// plain text.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "b64url.h"
#include "crypt.h"

namespace {

constexpr const char* kKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr size_t kTextSize = 290000;

std::string SampleText() {
  std::string text;
  for (unsigned i = 0; text.size() < kTextSize; ++i) text += std::to_string(i * 37 % 4096) + "\r\n";
  text.resize(kTextSize);
  return text;
}

void LoadKey() {
  if (ParseKeySetting(kKey, crypt_key)) std::abort();
}

// The argument is the file format.
void BM_EncryptData(benchmark::State& state) {
  const int format = static_cast<int>(state.range(0));
  const std::string text = SampleText();
  std::string line;
  for (auto _ : state) {
    LoadKey();
    if (EncryptData(text, line, format)) state.SkipWithError("encrypt failed");
    benchmark::DoNotOptimize(line.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EncryptData)->ArgName("format")->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_DecryptDataLine(benchmark::State& state) {
  const int format = static_cast<int>(state.range(0));
  LoadKey();
  std::string line;
  if (EncryptData(SampleText(), line, format)) std::abort();
  std::string plain;
  for (auto _ : state) {
    if (DecryptDataLine(line, kKey, plain, format)) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTextSize));
}
BENCHMARK(BM_DecryptDataLine)->ArgName("format")->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// The decoding share of the reader's work.
void BM_B64UrlDecode(benchmark::State& state) {
  LoadKey();
  std::string line;
  if (EncryptData(SampleText(), line)) std::abort();
  std::vector<uint8_t> out;
  size_t bad = 0;
  for (auto _ : state) {
    if (!B64UrlDecode(line, out, bad)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTextSize));
}
BENCHMARK(BM_B64UrlDecode)->Unit(benchmark::kMicrosecond);

}  // namespace
