// What the chat-job handler and the stream relay share: the job's context, the
// engine intake, and the job's end.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/http_client.hpp"
#include "base/http_server.hpp"
#include "cli/app/hosting/host_service.hpp"

namespace tovrin::app::hosting {

/// One admitted job, carried to its end.
struct JobContext {
  std::string id_text;                  // 32 lowercase hexadecimal digits
  std::shared_ptr<JobTracker> tracker;  // the job's entry on the board
  std::array<std::uint8_t, 16> id{};
  JobEstimate fit;
  std::shared_ptr<groups::FriendHold> friend_hold;  // a friend's job: the time held for it
  PeerClass cls = 0;
  std::optional<PeerNode> node;
  // The class's pause version read just before the request's pause was checked:
  // any change after it, also one while the job was still being admitted, ends it.
  std::uint64_t pause_seen = 0;
};

/// The ticket of a queued job, or the grant of one admitted at once.
using JobHold = std::variant<Ticket, Grant>;

/// How the intake ended.
struct IntakeOutcome {
  enum class Kind { answer, stopping, unreachable, paused };
  Kind kind = Kind::stopping;
  http::BodyStream answer;  // with kind answer: the engine's head, its body not yet read
  std::optional<Grant> grant;
  std::string error;  // with kind unreachable
};

/// Waits for the job's grant, posts the body to the engine and sends the job back
/// to the queue while the engine answers 429. Never gives `paused` itself.
Task<Result<IntakeOutcome>> engine_intake(std::shared_ptr<HostService> service, JobHold hold, const JobContext& job,
                                          std::string body);
/// Ends when the pause state of the class changes after `seen` (never for class 0).
Task<void> pause_watch_wait(std::shared_ptr<HostService> service, PeerClass cls, std::uint64_t seen);
/// The whole body of the engine's answer (or the read's error), raced against the
/// class's pause watch; nothing when the host paused first.
Task<std::optional<Result<std::string>>> whole_answer_read(std::shared_ptr<HostService> service,
                                                           http::BodyStream& answer, PeerClass cls,
                                                           std::uint64_t seen);
/// The version of the class's pause state now (0 for class 0).
std::uint64_t pause_version(const HostService& service, PeerClass cls);

/// What a settled job gives: the receipt's text and the generated token ids.
struct Settled {
  std::string receipt;
  std::vector<std::uint32_t> ids;
};
/// Waits up to 2 s for the engine's record of the job, notes the measure, and for
/// classes 1 to 3 signs the receipt, appends the job event and prints the job line.
Task<std::optional<Settled>> job_settle(std::shared_ptr<HostService> service, std::shared_ptr<JobContext> job);
/// The same on a task of its own (this computer's own jobs).
void job_settle_spawn(std::shared_ptr<HostService> service, std::shared_ptr<JobContext> job);

/// The streamed answer to the requester: heartbeats, the engine's lines, and at
/// the end the tokens and receipt lines.
http::ServerResponse answer_stream_response(std::shared_ptr<HostService> service, std::shared_ptr<JobContext> job,
                                            std::string body, JobHold hold);

/// "the engine answered 503 Service Unavailable: busy": the engine's status and its
/// error message (else the first 300 characters of its body).
std::string engine_status_words(int status, std::string_view body);

}  // namespace tovrin::app::hosting
