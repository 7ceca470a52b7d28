// What the benchmark programs share besides the raw SQLite API: a temporary directory for their
// files, and timing of one run.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

// A directory of its own under the temporary directory, made on first use; aPrefix names it.
inline std::string MakeBenchDir(const char* aPrefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(aPrefix) + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  return tmpl;
}

// Seconds aWork takes.
template <class F>
double Seconds(F&& aWork) {
  const auto t0 = std::chrono::steady_clock::now();
  aWork();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The median of the times (0 for none).
inline double Median(std::vector<double> aTimes) {
  std::sort(aTimes.begin(), aTimes.end());
  return aTimes.empty() ? 0 : aTimes[aTimes.size() / 2];
}
