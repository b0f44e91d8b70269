// The engine model's bounded seeded run and its regression rows.
//
// SeededRunsKeepTheRule runs seeds 1 to ZV_MODEL_SEEDS (default 200;
// ZV_MODEL_FIRST moves the first). A finding of a class the engine is
// known to break (kOpenKinds) is printed; any other fails the test. With
// ZV_MODEL_SURVEY set every seed runs and the first seed of each class is
// printed with the count of seeds per class; ZV_MODEL_TRACE prints every
// run's trace, ZV_MODEL_LOG adds the engine's log to it, ZV_MODEL_LINK=<n>
// keeps every run on the n-th link of the model (0: the real ISO 15765-2
// layer). With
// ZV_MODEL_CORPUS=<folder> the inputs of the regression rows are written
// there with those of seeds 1 to 20 (fuzz/corpus_engine_model).
#include <cstdlib>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "tests/engine_model/engine_model.h"

namespace zv::model {
namespace {

uint64_t envNumber(const char* name, uint64_t otherwise) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::strtoull(v, nullptr, 10) : otherwise;
}

// The engine is started by the first run and ended once, after every test.
class ModelEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { endModel(); }
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new ModelEnvironment);

class EngineModel : public ::testing::Test {};

Finding runSeed(uint64_t seed, int link = -1) {
  const std::vector<uint8_t> input = seededInput(seed);
  Finding f = runModel(input.data(), input.size(), link);
  if (std::getenv("ZV_MODEL_TRACE") != nullptr)
    std::printf("seed %llu\n%s", static_cast<unsigned long long>(seed), f.text().c_str());
  return f;
}

TEST_F(EngineModel, SeededRunsKeepTheRule) {
  const bool survey = std::getenv("ZV_MODEL_SURVEY") != nullptr;
  std::map<int, uint64_t> firstOfKind;
  std::map<int, int> countOfKind;
  const uint64_t first = envNumber("ZV_MODEL_FIRST", 1);
  for (uint64_t seed = first; seed < first + envNumber("ZV_MODEL_SEEDS", 200); ++seed) {
    const Finding f = runSeed(seed);
    if (!f.failed) continue;
    countOfKind[f.kind] += 1;
    const bool firstTime = firstOfKind.emplace(f.kind, seed).second;
    if (!survey && !isOpenKind(f.kind)) {
      ADD_FAILURE() << "seed " << seed << ": " << f.text();
      return;
    }
    if (firstTime || f.kind == kOther)
      std::printf("seed %llu, class %d, %s: %s: %s\n", static_cast<unsigned long long>(seed), f.kind,
                  f.link.c_str(), f.property.c_str(), f.detail.c_str());
  }
  for (auto [kind, seed] : firstOfKind)
    std::printf("class %d: first at seed %llu, %d seeds in all\n", kind, static_cast<unsigned long long>(seed),
                countOfKind[kind]);
}

// Seeds that found a class first (in the survey of every link, or of the
// real ISO 15765-2 layer alone: link 0), kept as they are: the engine
// before and after the wait became the ended ComPrimitive's.
struct Row {
  const char* name;
  uint64_t seed;
  int link;          // -1: the one the input picks
  FindingKind kind;  // what the seed found
};
const Row kRows[] = {
    {"reused_handle_iso15765", 275, 0, kReusedHandle},
    {"reused_handle_events", 120, -1, kReusedHandle},
    {"close_and_reopen_iso15765", 8, 0, kCloseForgets},
    {"close_and_reopen_events", 7, -1, kCloseForgets},
    {"repeat_begun_before_a_cancelled_requests_echo_iso15765", 1864, 0, kBegunBeforeConfirmation},
    {"repeat_begun_before_a_cancelled_requests_confirmation_kwp2000", 2435, -1, kBegunBeforeConfirmation},
    {"no_limit_cancel_iso15765", 109, 0, kNoLimitP2Max},
    {"no_limit_cancel_events", 86, -1, kNoLimitP2Max},
    {"echo_of_a_cancelled_request_in_flight_iso15765", 71, 0, kBeforeItsRequest},
    {"answer_before_its_request_is_out_events", 8, -1, kBeforeItsRequest},
    {"running_request_takes_an_earlier_response_iso15765", 314, 0, kRunningTookEarlier},
    {"running_request_takes_an_earlier_response_events", 2, -1, kRunningTookEarlier},
    // Found after the wait became the ended ComPrimitive's own.
    {"close_after_a_response_pending_iso15765", 2332, 0, kCloseForgets},
    {"repeat_begun_between_cancel_and_echo_iso15765", 667, 0, kBegunBeforeConfirmation},
    {"repeat_begun_between_cancel_and_confirmation_tp16", 860, -1, kBegunBeforeConfirmation},
};

class EngineModelRegression : public EngineModel, public ::testing::WithParamInterface<Row> {};

// A row passes when its seed keeps the rule; a finding of an open class
// skips it (named), any other fails it.
TEST_P(EngineModelRegression, SeedKeepsTheRule) {
  const Row& r = GetParam();
  const Finding f = runSeed(r.seed, r.link);
  if (!f.failed) return;
  if (isOpenKind(f.kind))
    GTEST_SKIP() << "open class " << f.kind << (f.kind == r.kind ? "" : " (found first by this seed: class ")
                 << (f.kind == r.kind ? "" : std::to_string(r.kind) + ")") << ": " << f.property << ": " << f.detail;
  ADD_FAILURE() << f.text();
}

std::string rowName(const ::testing::TestParamInfo<Row>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Seeds, EngineModelRegression, ::testing::ValuesIn(kRows), rowName);

TEST(EngineModelCorpus, WritesTheRowsInputs) {
  const char* folder = std::getenv("ZV_MODEL_CORPUS");
  if (folder == nullptr) GTEST_SKIP() << "ZV_MODEL_CORPUS not set";
  auto write = [&](uint64_t seed, const std::string& name, int link) {
    std::vector<uint8_t> input = seededInput(seed);
    // The first byte picks the link: a row's own link in its place.
    if (link >= 0) input[0] = static_cast<uint8_t>(link == 0 ? 0 : 4 + link);
    std::ofstream out(std::string(folder) + "/seed_" + std::to_string(seed) + name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
  };
  for (const Row& r : kRows) write(r.seed, std::string("_") + r.name, r.link);
  for (uint64_t seed = 1; seed <= 20; ++seed) write(seed, "", -1);
}

}  // namespace
}  // namespace zv::model
