// Printing and forwarding a turn's events.
#include "cli/app/ask/events.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace tovrin::app::ask {
namespace {

void write_whole(std::FILE* stream, std::string_view text) {
  // One fwrite holds the stream's lock for the whole text: nothing printed
  // from another thread lands inside it.
  (void)std::fwrite(text.data(), 1, text.size(), stream);
  (void)std::fflush(stream);
}

}  // namespace

void print_chat_event(const TalkEvent& event, bool quiet, std::FILE* out, std::FILE* err) {
  if (quiet) return;
  if (const auto* answer = std::get_if<TalkAnswer>(&event)) {
    write_whole(out, outside_text(answer->text));
  } else if (const auto* sending = std::get_if<TalkSending>(&event); sending && sending->notice) {
    write_whole(err, fmt::format("  {}\n", outside_line(*sending->notice)));
  }
}

void forward_ask_event(const TalkEventSender& queue, TalkEvent event) { (void)queue.send(std::move(event)); }

Task<void> print_forwarded_events(TalkEventReceiver queue, bool quiet, std::FILE* out, std::FILE* err) {
  while (auto event = co_await queue.receive()) print_chat_event(*event, quiet, out, err);
}

}  // namespace tovrin::app::ask
