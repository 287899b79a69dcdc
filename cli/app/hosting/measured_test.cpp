// measured.json read and looked up, the engine's timing figures, and the
// measuring request against a scripted engine.
#include "cli/app/hosting/measured.hpp"

#include <gtest/gtest.h>

#include "cli/app/hosting/engine_measure.hpp"
#include "testing/run.hpp"
#include "testing/scripted_server.hpp"

namespace tovrin::app::hosting {
namespace {

namespace fs = std::filesystem;
using json::Json;

std::string measured_text(const std::string& models, const std::string& more = "") {
  return R"({"at_ms":1,"took_ms":2,"gpu_bytes":3,)" + more + R"("models":[)" + models + "]}";
}

TEST(Measured, ReadsTheFileAndItsEntries) {
  testing::TempDir dir;
  const fs::path model = dir.write("m/model.gguf", "x");
  fs::create_symlink(model, dir.path() / "link.gguf");
  const std::string link = (dir.path() / "link.gguf").string();
  // The first matching entry counts; an entry naming a link to the file matches it.
  testing::write_file(dir.path() / "measured.json",
                      measured_text(R"({"name":"a","file":")" + link +
                                        R"(","window":8192,"read_per_s":null,"write_per_s":12.5},)"
                                        R"({"name":"b","file":")" + model.string() +
                                        R"(","window":null,"read_per_s":300,"write_per_s":40})",
                                    R"("later":true,)"));
  auto rates = measured_rates_for(dir.path(), model);
  ASSERT_TRUE(rates);
  EXPECT_EQ(*rates, (MeasuredRates{std::nullopt, 12.5}));
  EXPECT_EQ(measured_rates_for(dir.path(), dir.path() / "other.gguf"), std::nullopt);
  // An entry with both rates null gives nothing, though it is there.
  testing::write_file(dir.path() / "measured.json",
                      measured_text(R"({"name":"a","file":")" + model.string() +
                                    R"(","window":1,"read_per_s":null,"write_per_s":null,"not_measured":"no engine answered"})"));
  EXPECT_EQ(measured_rates_for(dir.path(), model), std::nullopt);
  ASSERT_TRUE(measured_read(dir.path()));
  EXPECT_EQ(measured_read(dir.path())->models[0].not_measured, "no engine answered");
  // Files that don't decode read as nothing.
  for (const std::string& bad : {std::string(R"({"at_ms":1,"took_ms":2,"models":[]})"),
                                 measured_text(R"({"file":"/x"})"), measured_text(R"({"name":"a","file":"/x","window":-1})"),
                                 measured_text("", R"("at_ms":5,)"), std::string("[]"), std::string("{")}) {
    testing::write_file(dir.path() / "measured.json", bad);
    EXPECT_EQ(measured_read(dir.path()), std::nullopt) << bad;
  }
}

TEST(Measured, WrittenFormReadsBack) {
  const Measured m{10, 20, 30, {{"m", "/f.gguf", 8192, 350.0, std::nullopt, std::nullopt},
                                 {"n", "/g.gguf", std::nullopt, std::nullopt, std::nullopt,
                                  "it doesn't fit this computer with a window of 8,192 tokens"}}};
  const std::string text = measured_json(m);
  EXPECT_TRUE(text.starts_with("{\n  \"at_ms\": 10,\n  \"took_ms\": 20,\n  \"gpu_bytes\": 30,\n  \"models\": [\n"))
      << text;
  EXPECT_NE(text.find("\"window\": null"), std::string::npos);
  EXPECT_EQ(text.find("\"not_measured\": null"), std::string::npos);
  EXPECT_EQ(measured_from_json(text), m);
}

TEST(Measured, EngineTimings) {
  EXPECT_EQ(engine_timings_read(Json::parse(R"({"timings":{"prompt_per_second":350,"predicted_per_second":41.2}})")),
            (EngineTimings{350.0, 41.2}));
  for (const char* bad : {R"({"timings":{"prompt_per_second":0,"predicted_per_second":41.2}})",
                          R"({"timings":{"prompt_per_second":350}})", R"({"timings":null})", R"({})",
                          R"({"timings":{"prompt_per_second":"350","predicted_per_second":41.2}})",
                          R"({"timings":{"prompt_per_second":-3,"predicted_per_second":41.2}})"})
    EXPECT_EQ(engine_timings_read(Json::parse(bad)), std::nullopt) << bad;
}

TEST(EngineMeasure, ThePromptAndItsBody) {
  const std::string prompt = engine_measure_prompt(0xab);
  EXPECT_TRUE(prompt.starts_with("Measure 00000000000000ab. Read these lines, then do what the last one asks.\n"));
  EXPECT_NE(prompt.find("\nLine 42: the river runs past the mill, and the miller counts 3 sacks of grain.\n"),
            std::string::npos);
  EXPECT_TRUE(prompt.ends_with("\nNow write the numbers from one to two hundred in words, separated by commas."));
  EXPECT_EQ(json::dump_compact(engine_measure_body("m", 1)).substr(0, 39), R"({"max_tokens":128,"messages":[{"content)");
  EXPECT_EQ(engine_measure_body("m", 1)["prompt_cache_key"], "tovrin-measure-0000000000000001");
}

using MeasureOutcome = std::variant<EngineTimings, std::string>;

// A scripted engine whose chat route gives these answers in order.
Json engine_script(Json answers) {
  return Json{{"routes", Json::array({Json{{"method", "POST"}, {"path", "/v1/chat/completions"},
                                           {"answers", std::move(answers)}}})}};
}

MeasureOutcome measure_against(const std::string& base, std::chrono::milliseconds left = std::chrono::seconds(30)) {
  auto rt = Runtime::create({});
  EXPECT_TRUE(rt);
  auto got = (*rt)->block_on([&]() -> Task<Result<MeasureOutcome>> {
    MeasureOutcome outcome = co_await engine_measure(base, "m", left);
    co_return outcome;
  }());
  EXPECT_TRUE(got);
  return *got;
}

TEST(EngineMeasure, AnswersAndTheirSentences) {
  const Json timings = {{"timings", {{"prompt_per_second", 350}, {"predicted_per_second", 41.2}}}};
  testing::ScriptedServer engine(engine_script(Json::array({Json{{"body", timings.dump()}}})));
  EXPECT_EQ(std::get<EngineTimings>(measure_against(engine.base_url() + "/v1/")), (EngineTimings{350.0, 41.2}));
  EXPECT_EQ(std::get<EngineTimings>(measure_against(engine.base_url() + "/v1")), (EngineTimings{350.0, 41.2}));
  const auto requests = engine.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"], "/v1/chat/completions");
  const Json first = Json::parse(requests[0]["body"].get<std::string>());
  const Json second = Json::parse(requests[1]["body"].get<std::string>());
  EXPECT_NE(first["prompt_cache_key"], second["prompt_cache_key"]);  // a fresh nonce each time
  EXPECT_EQ(first["max_tokens"], 128);
  EXPECT_EQ(first["stream"], false);

  struct Case {
    Json answer;
    std::string words;
  };
  const std::vector<Case> cases = {
      {{{"status", 503}, {"body", "{}"}}, "its engine answered 503 Service Unavailable"},
      {{{"body", R"({"timings":{"prompt_per_second":350,"predicted_per_second":0}})"}},
       "its engine didn't say how fast it was"},
      {{{"body", "not json"}}, "its engine's answer couldn't be read: "},
  };
  for (const auto& c : cases) {
    testing::ScriptedServer one(engine_script(Json::array({c.answer})));
    const auto outcome = measure_against(one.base_url() + "/v1");
    ASSERT_TRUE(std::holds_alternative<std::string>(outcome)) << c.words;
    EXPECT_TRUE(std::get<std::string>(outcome).starts_with(c.words)) << std::get<std::string>(outcome);
  }
  testing::ScriptedServer silent(engine_script(Json::array({Json{{"hang", true}}})));
  EXPECT_EQ(std::get<std::string>(measure_against(silent.base_url() + "/v1", std::chrono::milliseconds(300))),
            "there wasn't time in the 30 s: it's measured when it next serves");
  const auto nobody = measure_against("http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/v1");
  EXPECT_TRUE(std::get<std::string>(nobody).starts_with("its engine didn't answer: ")) << std::get<std::string>(nobody);
}

}  // namespace
}  // namespace tovrin::app::hosting
