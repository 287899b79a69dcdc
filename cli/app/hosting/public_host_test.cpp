#include "cli/app/hosting/public_host.hpp"

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/app/central/client.hpp"
#include "testing/run.hpp"
#include "testing/scripted_server.hpp"

namespace tovrin::app::hosting {
namespace {

using json::Json;

TEST(PublicHost, GatewayIdentityReadAndChecked) {
  EXPECT_EQ(gateway_endpoint_read(R"( {"ok":1,"endpoint_id":"ab"} )")->endpoint_id, "ab");
  EXPECT_NE(gateway_endpoint_read(R"({"ok":1})").error().text().find("missing field `endpoint_id`"),
            std::string::npos);
  EXPECT_NE(gateway_endpoint_read(R"({"endpoint_id":"a","endpoint_id":"a"})").error().text().find("duplicate field"),
            std::string::npos);
  EXPECT_FALSE(gateway_endpoint_read(R"({"endpoint_id":"a"} x)"));
  // Keys other than "endpoint_id" are passed over, given twice or holding a key twice.
  EXPECT_EQ(gateway_endpoint_read(R"({"ok":1,"ok":2,"endpoint_id":"ab"})")->endpoint_id, "ab");
  EXPECT_EQ(gateway_endpoint_read(R"({"more":{"x":1,"x":2},"endpoint_id":"ab"})")->endpoint_id, "ab");
  rings::Fixed<32> seed{};
  seed.fill(7);
  const auto key = rings::KeyPair::from_seed(seed);
  std::string hex;
  for (auto b : key.public_key()) hex += fmt::format("{:02x}", b);
  auto node = gateway_node_of(hex);
  ASSERT_TRUE(node);
  EXPECT_TRUE(std::equal(node->begin(), node->end(), key.public_key().begin()));
  for (const std::string& bad : {hex.substr(1), hex + "00", std::string(64, 'f'), std::string(63, 'a') + "g", std::string()})
    EXPECT_EQ(gateway_node_of(bad).error().text(), "tovrin' server sent a malformed endpoint id") << bad;
}

TEST(PublicHost, AdmissionAndRegistrationWords) {
  auto a = admission_from_json(R"({"model":"m","state":"probation","decode_tps":41,"matched":3,"prompts":3,"ttl_ms":5})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->decode_tps, 41.0);
  auto arr = admission_from_json(R"(["m","probation",41.2,3,3,5])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->state, "probation");
  EXPECT_FALSE(admission_from_json(R"(["m","probation",41.2,3,3])"));
  EXPECT_FALSE(admission_from_json(R"({"model":"m","state":"x","decode_tps":1,"matched":3,"prompts":3})"));
  EXPECT_FALSE(admission_from_json(R"({"model":"m","model":"m","state":"x","decode_tps":1,"matched":3,"prompts":3,"ttl_ms":1})"));
  EXPECT_EQ(admission_state_words("probation"), "a new host");
  EXPECT_EQ(admission_state_words("trusted\x1b[2J"), "trusted[2J");
  EXPECT_EQ(could_not_admit_text(409, R"({"error":{"message":"  busy  "}})"),
            "tovrin's server could not admit this host now (409 Conflict): busy");
  EXPECT_EQ(could_not_admit_text(503, std::string(400, 'x')),
            "tovrin's server could not admit this host now (503 Service Unavailable): " + std::string(300, 'x'));
  EXPECT_EQ(HostRefused{"no"}.text(), "tovrin's server refused this host: no");
}

TEST(PublicHost, RegistrationBodyNeedsTheModelsDigest) {
  rings::Fixed<32> seed{};
  seed.fill(1);
  RegisterInputs in{nullptr, rings::KeyPair::from_seed(seed), rings::KeyPair::from_seed(seed), "{}", std::nullopt,
                    Activation{}, DeviceClaim{"cpu", "x", "DE", 1, 0}};
  for (const std::string& sha : {std::string(63, 'a'), std::string(65, 'a'), std::string(62, 'a'), std::string(66, 'a'),
                                std::string(63, 'a') + "z"}) {
    in.activation.model_sha256 = sha;
    EXPECT_EQ(host_register_body(in, 1).error().text(), "the engine reported no model SHA-256") << sha;
  }
  in.activation.model_sha256 = std::string(64, 'a');
  const std::string without = *host_register_body(in, 1);
  EXPECT_TRUE(without.starts_with(R"({"registration":")")) << without;
  EXPECT_TRUE(without.ends_with(R"(","protocol":2})")) << without;
  in.window = 8192;
  EXPECT_TRUE(host_register_body(in, 1)->ends_with(R"(","protocol":2,"context_length":8192})"));
}

// One registration against a scripted server whose register route gives `answer`;
// the base address is written with trailing slashes.
Result<RegisterAnswer> register_against(const Json& answer, std::vector<Json>* requests = nullptr) {
  testing::ScriptedServer server(
      Json{{"routes", Json::array({Json{{"method", "POST"}, {"path", "/v1/hosts/register"},
                                        {"answers", Json::array({answer})}}})}});
  auto rt = Runtime::create({});
  EXPECT_TRUE(rt);
  rings::Fixed<32> seed{};
  seed.fill(3);
  RegisterInputs in{std::make_shared<central::ServerClient>((*rt)->executor(), server.base_url() + "//",
                                                            rings::KeyPair::from_seed(seed), rings::Id16{}),
                    rings::KeyPair::from_seed(seed), rings::KeyPair::from_seed(seed), "{}", std::nullopt,
                    Activation{}, DeviceClaim{"cpu", "x", "DE", 1, 0}};
  in.activation.model_id = "m";
  in.activation.model_sha256 = std::string(64, 'a');
  auto got = (*rt)->block_on(host_register(std::move(in)));
  if (requests) *requests = server.requests();
  return got;
}

TEST(PublicHost, TheServersAnswersToARegistration) {
  std::vector<Json> requests;
  const Json admission = {{"model", "m"}, {"state", "probation"}, {"decode_tps", 41},
                          {"matched", 3}, {"prompts", 3},         {"ttl_ms", 5}};
  auto admitted = register_against(Json{{"body", admission.dump()}}, &requests);
  ASSERT_TRUE(admitted) << admitted.error().text();
  EXPECT_EQ(std::get<Admission>(*admitted).state, "probation");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/v1/hosts/register");  // one "/" however the base ends

  // A refusal's body that breaks off counts as empty: the status still decides.
  struct Case {
    Json answer;
    std::optional<std::string> refused;  // HostRefused's message, else the error's words
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"status", 403}, {"body", "plain words " + std::string(400, 'w')}}, "plain words " + std::string(288, 'w'), ""},
      {{{"status", 403}, {"body", R"({"error":{"message":"no"}})"}, {"close_early", true}}, "", ""},
      {{{"status", 409}, {"body", R"({"error":{"message":"busy"}})"}, {"close_early", true}},
       std::nullopt, "tovrin's server could not admit this host now (409 Conflict): "},
      {{{"status", 200}, {"body", admission.dump()}, {"close_early", true}}, std::nullopt, "reaching tovrin's server"},
  };
  for (const auto& c : cases) {
    auto got = register_against(c.answer);
    if (c.refused) {
      ASSERT_TRUE(got) << c.answer.dump() << got.error().text();
      ASSERT_TRUE(std::holds_alternative<HostRefused>(*got)) << c.answer.dump();
      EXPECT_EQ(std::get<HostRefused>(*got).message, *c.refused) << c.answer.dump();
    } else {
      ASSERT_FALSE(got) << c.answer.dump();
      EXPECT_TRUE(got.error().text().starts_with(c.error)) << got.error().text();
    }
  }
}

// The leave is told by the answer's status: a server that sends 200 and then
// holds the rest of its body back has heard it, so nothing is printed.
TEST(PublicHost, ALeaveIsToldByTheStatusWithoutWaitingForTheBody) {
  testing::ScriptedServer server(Json{
      {"routes", Json::array({Json{{"method", "POST"},
                                   {"path", "/v1/hosts/leave"},
                                   {"answers", Json::array({Json{{"chunks", Json::array({Json{{"text", "{"}},
                                                                                        Json{{"text", "}"},
                                                                                             {"delay_ms", 60000}}})}}})}}})}});
  auto rt = Runtime::create({});
  ASSERT_TRUE(rt);
  rings::Fixed<32> seed{};
  seed.fill(3);
  auto client = std::make_shared<central::ServerClient>((*rt)->executor(), server.base_url(),
                                                        rings::KeyPair::from_seed(seed), rings::Id16{});
  ::testing::internal::CaptureStderr();
  auto leave = [](std::shared_ptr<central::ServerClient> c, rings::KeyPair key) -> Task<Status> {
    co_await host_leave_announce(std::move(c), std::move(key), "m");
    co_return Status{};
  };
  ASSERT_TRUE((*rt)->block_on(leave(client, rings::KeyPair::from_seed(seed))));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0]["path"], "/v1/hosts/leave");
}

TEST(PublicHost, ClaimWords) {
  // The device's name comes from /proc/cpuinfo or the GPU tool's output, the country from config.json or a
  // recovery file: no escape of either reaches the terminal.
  struct Case {
    DeviceClaim claim;
    const char* words;
  } cases[] = {
      {{"cpu", "Ryzen 9", "DE", 12'400'000'000, 0}, "claims Ryzen 9 (cpu, 12 GB) in DE"},
      {{"cuda", "RTX\x1b[2J 4090", "DE", 24'000'000'000, 0}, "claims RTX[2J 4090 (cuda, 24 GB) in DE"},
      {{"cpu", "Ryzen 9", "D\x1b]0;x\x07" "E", 12'400'000'000, 0}, "claims Ryzen 9 (cpu, 12 GB) in D]0;xE"},
  };
  for (const Case& c : cases) EXPECT_EQ(claim_words(c.claim), c.words) << c.words;
}

central::HostRecordView notices_record(std::uint64_t served, std::vector<central::LotView> ripening) {
  central::HostRecordView r;
  r.served = served;
  r.ripening = std::move(ripening);
  return r;
}

TEST(PublicHost, NoticesTellFirstCreditsOnceAndSpendableOnceADay) {
  testing::TempDir dir;
  Notices n = notices_load(dir.path());
  EXPECT_FALSE(n.seen);
  // The baseline says nothing, and keeps every entry.
  EXPECT_TRUE(notices_check(n, notices_record(0, {{1'500'000, 100}, {2'000'000, 300}}), 50, "2026-01-01").empty());
  EXPECT_EQ(files::read_file(dir.path() / "notices.json").value(),
            R"({"first_seeds":false,"said_on":null,"unsaid":0,"lots":[[1500000,100],[2000000,300]]})");
  // Past the first entry's time, with a first job served: both lines, in order.
  auto lines = notices_check(n, notices_record(1, {{2'000'000, 300}}), 150, "2026-01-01");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Your computer earned its first credits. They're pending for 14 days while it's a new host.",
                       "1.5 pending credits are yours to spend now."}));
  // The second entry later the same day waits for the next day.
  EXPECT_TRUE(notices_check(n, notices_record(2, {}), 400, "2026-01-01").empty());
  EXPECT_EQ(n.seen->unsaid, 2'000'000u);
  EXPECT_EQ(notices_check(n, notices_record(2, {}), 500, "2026-01-02"),
            (std::vector<std::string>{"2 pending credits are yours to spend now."}));
  // A restart reads what was said.
  Notices again = notices_load(dir.path());
  ASSERT_TRUE(again.seen);
  EXPECT_EQ(*again.seen, *n.seen);
  // Unusable files behave as none.
  for (const std::string text : {"not json", R"({"first_seeds":true,"lots":[]})",
                                 R"({"first_seeds":true,"unsaid":0,"lots":[[1]]})",
                                 R"({"first_seeds":true,"unsaid":-1,"lots":[]})"})
    EXPECT_FALSE(notices_from_text(text)) << text;
  EXPECT_FALSE(notices_from_text(R"({"first_seeds":true,"unsaid":0,"lots":[]})")->said_on);
  // Amounts past what 64 bits hold stay at the largest sum instead of wrapping.
  Notices huge = notices_load(dir.path() / "huge");
  (void)notices_check(huge, notices_record(1, {{UINT64_MAX, 10}, {UINT64_MAX, 10}}), 5, "2026-01-01");
  EXPECT_EQ(notices_check(huge, notices_record(1, {}), 20, "2026-01-01"),
            (std::vector<std::string>{"18446744073709.551615 pending credits are yours to spend now."}));
  EXPECT_EQ(format_micro_amount(1'500'000), "1.5");
  EXPECT_EQ(format_micro_amount(1'000'000), "1");
  EXPECT_EQ(format_micro_amount(1), "0.000001");
}

}  // namespace
}  // namespace tovrin::app::hosting
