#include <cstddef>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "core/status/sensitive_text_redactor.h"

namespace {

constexpr std::size_t kMiB = 1 << 20;

std::string repeatedTo(std::string_view unit, std::size_t bytes) {
  std::string result;
  while (result.size() + unit.size() <= bytes) {
    result += unit;
  }
  return result;
}

// Tool output as it reaches the redactor: mostly plain lines, now and then a
// labelled value.
std::string ordinaryLog() {
  std::string log;
  for (int i = 0; log.size() < kMiB; ++i) {
    log += "2025-03-01 04:12:" + std::to_string(10 + i % 50) + " mac-mini fdesetup[" +
           std::to_string(400 + i % 97) + "]: authenticated restart requested by user alice, status " +
           std::to_string(i % 3) + "\n";
    if (i % 40 == 0) {
      log += "helper: heartbeat sent with api key: k" + std::to_string(i) + "; next in 60 s\n";
    }
  }
  log.resize(kMiB);
  return log;
}

void redactRepeatedly(benchmark::State& state, const std::string& text) {
  for ([[maybe_unused]] auto _ : state) {
    benchmark::DoNotOptimize(harborkeeper::SensitiveTextRedactor::redactGeneralSecrets(text));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_RedactOrdinaryLog(benchmark::State& state) {
  static const std::string text = ordinaryLog();
  redactRepeatedly(state, text);
}
BENCHMARK(BM_RedactOrdinaryLog)->Unit(benchmark::kMillisecond);

// Pass 3 rewrites every other word.
void BM_RedactTokenRuns(benchmark::State& state) {
  static const std::string text = repeatedTo("token ", kMiB);
  redactRepeatedly(state, text);
}
BENCHMARK(BM_RedactTokenRuns)->Unit(benchmark::kMillisecond);

// One lazy BEGIN...END pattern would rescan the rest of the text per header.
void BM_RedactUnpairedBeginHeaders(benchmark::State& state) {
  static const std::string text = repeatedTo("-----BEGIN PRIVATE KEY-----", kMiB);
  redactRepeatedly(state, text);
}
BENCHMARK(BM_RedactUnpairedBeginHeaders)->Unit(benchmark::kMillisecond);

void BM_RedactTextWithoutLabelLetters(benchmark::State& state) {
  static const std::string text = repeatedTo("0123456789 bdgjmqxz BDGJMQXZ -+/=:;,.\n", kMiB);
  redactRepeatedly(state, text);
}
BENCHMARK(BM_RedactTextWithoutLabelLetters)->Unit(benchmark::kMillisecond);

}  // namespace
