// Fuzzes what a member's computer reads from another computer of its group: the
// host report, the models answer, give-and-take records, receipts and the lines
// of a relayed answer, and what the host keeps of the engine's records and the
// friends' counts. Readers with a writer must write back what they read.
#include <cstdint>
#include <string>

#include "cli/app/groups/give_take.hpp"
#include "cli/app/groups/grove_models.hpp"
#include "cli/app/groups/pool.hpp"
#include "cli/app/hosting/engine_book.hpp"
#include "cli/app/hosting/job_counter.hpp"
#include "cli/app/hosting/report.hpp"
#include "fuzz/fuzz.hpp"
#include "network/rings-core/crypto.hpp"
#include "network/rings-core/records.hpp"
#include "network/rings-core/test_seeds.hpp"

namespace {

using namespace tovrin;

const rings::KeyPair& answering_node() {
  static const rings::KeyPair key = rings::KeyPair::from_seed(rings::seed_of(5));
  return key;
}

std::string seed_receipt() {
  rings::Receipt body;
  body.job.fill(1);
  body.model_sha256.fill(2);
  body.prompt_tokens = 12;
  body.generated_tokens = 30;
  body.termination = 0;
  body.first_token_us = 900;
  body.at_ms = 1'800'000'000'000;
  return rings::receipt_text(rings::sign_receipt(body, answering_node()));
}

void report_case(std::string_view text) {
  auto report = app::groups::report_read(text);
  if (!report) return;
  const std::string written = app::hosting::report_json(*report);
  auto again = app::groups::report_read(written);
  fuzz::check(again.has_value() && *again == *report, "a host report does not read back as written");
}

void give_take_case(std::string_view text) {
  auto record = app::groups::give_take_read(text);
  if (!record) return;
  auto again = app::groups::give_take_read(app::groups::give_take_text(*record));
  fuzz::check(again.has_value() && *again == *record, "a give-and-take record does not read back as written");
}

void receipt_case(std::string_view text) {
  auto receipt = app::groups::receipt_from_text(text, answering_node().public_key());
  if (!receipt) return;
  // Only a receipt signed by the answering computer reads.
  auto again = app::groups::receipt_from_text(text, rings::seed_of(6));
  fuzz::check(!again, "a receipt read under another computer's key");
}

void models_case(std::string_view text) {
  net::EndpointAddress host;
  host.id.fill(4);
  auto answer = app::groups::host_models_read(host, text);
  if (answer.outcome != app::groups::HostModelsAnswer::Outcome::listed)
    fuzz::check(answer.entries.empty(), "an unlisted models answer kept entries");
}

void counts_case(std::string_view text) {
  auto counts = app::hosting::friend_counts_parse(text);
  const std::string written = app::hosting::friend_counts_text(counts);
  fuzz::check(app::hosting::friend_counts_text(app::hosting::friend_counts_parse(written)) == written,
              "the friends' counts do not read back as written");
}

}  // namespace

namespace tovrin::fuzz {

std::vector<std::string> seeds() {
  const std::string report =
      R"({"serves":true,"window":8192,"limit":4096,"free":2000,"ratio":1.1,"lanes":2,"read":900.5,"write":40,)"
      R"("load_ms":3,"continues":true,"species":"llama","size":123,"running":[{"tokens":100,"starts_ms":0,)"
      R"("ends_ms":900,"job":"ab"}],"waiting":[{"tokens":50}]})";
  const std::string give_take =
      R"({"computers":{"0101010101010101010101010101010101010101010101010101010101010101":{"ann":{"20000":)"
      R"({"for_them":1,"for_you":2}}}}})";
  const std::string models =
      R"({"object":"list","data":[{"id":"m","context_length":8192,"family":"Llama","vision":false}],)"
      R"("tovrin_hidden":"no"})";
  return {std::string(1, 0) + report,
          std::string(1, 1) + give_take,
          std::string(1, 2) + seed_receipt(),
          std::string(1, 3) + models,
          std::string(1, 4) + R"(data: {"choices":[{"delta":{"content":"hi"},"finish_reason":null}]})",
          std::string(1, 4) + R"(data: {"error":{"status":503,"message":"busy","code":"busy"}})",
          std::string(1, 4) + "data: [DONE]",
          std::string(1, 5) + R"({"ann":2.5,"bob":0})",
          std::string(1, 6) + R"({"event":"finished","job":"0101","prompt_tokens":3,"generated_tokens":4})"};
}

}  // namespace tovrin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 7) {
    case 0: report_case(text); break;
    case 1: give_take_case(text); break;
    case 2: receipt_case(text); break;
    case 3: models_case(text); break;
    case 4: (void)tovrin::app::groups::answer_line_read(text); break;
    case 5: counts_case(text); break;
    default: (void)tovrin::app::hosting::engine_record_parse(text); break;
  }
  return 0;
}
