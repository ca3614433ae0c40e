// Rotation of a full live log file: flush, move, and compression of 64 MiB into
// a ZIP archive, all inside the writing of the line that triggers it.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "log/log_file_writer.h"

namespace {

namespace fs = std::filesystem;
using client_robot::LogFileWriter;

constexpr int64_t kFileSize = LogFileWriter::kDefaultMaxFileSize;

// 64 MiB of diagnostic log lines, varied enough not to compress to nothing.
std::string LogFileContent() {
  std::mt19937 random(42);
  std::string content;
  content.reserve(kFileSize);
  while (static_cast<int64_t>(content.size()) < kFileSize) {
    content += "2024/03/05 09:07:02 [ERROR]client_robot.cpp:118: insert alarm seq ";
    content += std::to_string(random());
    content += " failed, Error 1213 (40001): Deadlock found when trying to get lock\n";
  }
  content.resize(kFileSize);
  return content;
}

void BM_RotateFullLogFile(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "log_rotation_bench_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("cannot make a temporary directory");
    return;
  }
  const fs::path directory = pattern;
  const fs::path live = directory / "app.log";
  const std::string content = LogFileContent();
  int64_t archive_bytes = 0;

  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& entry : fs::directory_iterator(directory)) fs::remove(entry.path());
    std::ofstream(live, std::ios::binary) << content;
    {
      LogFileWriter writer(live);
      state.ResumeTiming();
      // Adopts the full file, which the line would take past its limit:
      // rotates.
      writer.WriteLine("2024/03/05 09:07:03 [ERROR]client_robot.cpp:118: next\n");
      state.PauseTiming();
    }
    for (const auto& entry : fs::directory_iterator(directory)) {
      if (entry.path().extension() == ".zip")
        archive_bytes = static_cast<int64_t>(entry.file_size());
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
  state.counters["archive_MiB"] = static_cast<double>(archive_bytes) / (1 << 20);
  fs::remove_all(directory);
}
BENCHMARK(BM_RotateFullLogFile)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
