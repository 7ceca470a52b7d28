// Paired timing of a layer against its raw API: each iteration runs both sides one after the
// other (in turns, which goes first), so that both see the same machine load; the ratio is that
// of the medians.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "BenchSupport.h"

struct TPaired {
  std::vector<double> Raw, Layer;
  bool RawFirst = true;
  // Times one run of each side.
  template <class R, class L>
  void RunBoth(R&& aRaw, L&& aLayer) {
    if (RawFirst) Raw.push_back(Seconds(aRaw));
    Layer.push_back(Seconds(aLayer));
    if (!RawFirst) Raw.push_back(Seconds(aRaw));
    RawFirst = !RawFirst;
  }
  // Times two sides that return a summary of what they read; both must read the same.
  template <class R, class L>
  void ReadBoth(R&& aRaw, L&& aLayer) {
    int64_t a = 0, b = 0;
    RunBoth([&] { a = aRaw(); }, [&] { b = aLayer(); });
    if (a != b) throw std::runtime_error("the two sides read different data");
    benchmark::DoNotOptimize(a);
  }
  void Report(benchmark::State& state, const char* aName) {
    const double raw = Median(Raw), layer = Median(Layer);
    state.counters["raw_ms"] = raw * 1e3;
    state.counters["layer_ms"] = layer * 1e3;
    state.counters["ratio"] = raw > 0 ? layer / raw : 0;
    Ratios()[aName] = {raw, layer};
  }
  // Median seconds (raw, layer) by benchmark name.
  static std::map<std::string, std::pair<double, double>>& Ratios() {
    static std::map<std::string, std::pair<double, double>> m;
    return m;
  }
};
