// The bounded seeded run of the engine model: seeds 1 to ZV_MODEL_SEEDS
// (default 40; ZV_MODEL_FIRST moves the first), each an input of the model, each judged by its oracle.
// With ZV_MODEL_SURVEY set every seed runs and the first seed of each
// class of failure is printed (the way the fault classes are counted).
#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "tests/engine_model/engine_model.h"

namespace zv::model {
namespace {

uint64_t envNumber(const char* name, uint64_t otherwise) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::strtoull(v, nullptr, 10) : otherwise;
}

class EngineModel : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { endModel(); }
};

TEST_F(EngineModel, SeededRunsKeepTheRule) {
  const bool survey = std::getenv("ZV_MODEL_SURVEY") != nullptr;
  std::map<int, uint64_t> firstOfClass;
  std::map<int, int> countOfClass;
  const uint64_t first = envNumber("ZV_MODEL_FIRST", 1);
  for (uint64_t seed = first; seed < first + envNumber("ZV_MODEL_SEEDS", 40); ++seed) {
    const std::vector<uint8_t> input = seededInput(seed);
    const Finding f = runModel(input.data(), input.size());
    if (std::getenv("ZV_MODEL_TRACE") != nullptr) std::printf("seed %llu\n%s", static_cast<unsigned long long>(seed), f.text().c_str());
    if (!f.failed) continue;
    if (!survey) {
      ADD_FAILURE() << "seed " << seed << ": " << f.text();
      return;
    }
    countOfClass[f.kind] += 1;
    if (firstOfClass.emplace(f.kind, seed).second || f.kind == 0)
      std::printf("seed %llu, class %d: %s: %s\n", static_cast<unsigned long long>(seed), f.kind,
                  f.property.c_str(), f.detail.c_str());
  }
  for (auto [kind, seed] : firstOfClass)
    std::printf("class %d: first at seed %llu, %d seeds in all\n", kind, static_cast<unsigned long long>(seed),
                countOfClass[kind]);
}

}  // namespace
}  // namespace zv::model
