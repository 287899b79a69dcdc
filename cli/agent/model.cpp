// The step types' stored form and the incremental reader of tool-call arguments.
#include "cli/agent/model.hpp"

#include <atomic>

#include "base/json.hpp"
#include "base/text.hpp"

namespace tovrin::agent {

std::string sprout_end_word(const StepFailure& failure) {
  return failure.kind == StepFailureKind::stopped ? std::string("stopped") : failure.words;
}

std::uint64_t picture_bytes_in_json(const nlohmann::json& value) {
  static constexpr std::string_view kPicturePrefix = "data:image/";
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    return s.starts_with(kPicturePrefix) ? s.size() : 0;
  }
  std::uint64_t sum = 0;
  if (value.is_object() || value.is_array())
    for (const auto& item : value) {
      const std::uint64_t more = picture_bytes_in_json(item);
      sum = more > UINT64_MAX - sum ? UINT64_MAX : sum + more;  // saturating
    }
  return sum;
}

SentMessage::SentMessage(nlohmann::json value)
    : value_(std::move(value)), compact_(json::dump_compact(value_)), picture_bytes_(picture_bytes_in_json(value_)) {}

RequestMessages::RequestMessages(std::initializer_list<nlohmann::json> values) { *this = values; }

RequestMessages& RequestMessages::operator=(std::initializer_list<nlohmann::json> values) {
  pieces_.reset();
  for (const nlohmann::json& v : values) push_back(v);
  return *this;
}

const std::vector<SentMessagePtr>& RequestMessages::pieces() const {
  static const std::vector<SentMessagePtr> kNone;
  return pieces_ ? *pieces_ : kNone;
}

std::vector<SentMessagePtr>& RequestMessages::own_pieces() {
  if (!pieces_) {
    pieces_ = std::make_shared<std::vector<SentMessagePtr>>();
  } else if (pieces_.use_count() > 1) {
    pieces_ = std::make_shared<std::vector<SentMessagePtr>>(*pieces_);
  } else {
    // The other copies are gone: what they read happened before they let go.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return *pieces_;
}

void RequestMessages::push_back(nlohmann::json value) {
  own_pieces().push_back(std::make_shared<const SentMessage>(std::move(value)));
}

void RequestMessages::push_back(SentMessagePtr piece) { own_pieces().push_back(std::move(piece)); }

RequestTools::RequestTools(std::vector<nlohmann::json> tools) {
  if (tools.empty()) return;
  auto made = std::make_shared<Shared>();
  made->compact = json::dump_compact(nlohmann::json(tools));
  made->list = std::move(tools);
  shared_ = std::move(made);
}

const std::vector<nlohmann::json>& RequestTools::list() const {
  static const std::vector<nlohmann::json> kNone;
  return shared_ ? shared_->list : kNone;
}

const std::string& RequestTools::compact() const {
  static const std::string kEmpty = "[]";
  return shared_ ? shared_->compact : kEmpty;
}

std::shared_ptr<const std::string> RequestTools::compact_shared() const {
  static const auto kEmpty = std::make_shared<const std::string>("[]");
  return shared_ ? std::shared_ptr<const std::string>(shared_, &shared_->compact) : kEmpty;
}

nlohmann::json RequestMessages::json_array() const {
  nlohmann::json out = nlohmann::json::array();
  for (const SentMessagePtr& p : pieces()) out.push_back(p->value());
  return out;
}

bool RequestMessages::operator==(const RequestMessages& other) const {
  if (size() != other.size()) return false;
  const std::vector<SentMessagePtr>& mine = pieces();
  const std::vector<SentMessagePtr>& theirs = other.pieces();
  for (std::size_t i = 0; i < size(); ++i)
    if (mine[i] != theirs[i] && mine[i]->value() != theirs[i]->value()) return false;
  return true;
}

nlohmann::json to_json_value(const Moved& m) {
  return nlohmann::json{{"from", m.from}, {"to", m.to}, {"continued", m.continued}, {"gap_ms", m.gap_ms}};
}

nlohmann::json to_json_value(const StepUsage& u) {
  nlohmann::json o = nlohmann::json::object();
  o["read"] = u.read;
  o["written"] = u.written;
  o["thinking"] = u.thinking;
  o["micro_credits"] = u.micro_credits;
  o["fee"] = u.fee;
  // The ledger entry, the answering computer's kind and the held prices are
  // always written, null when the step has none.
  o["entry"] = u.entry ? nlohmann::json(*u.entry) : nlohmann::json(nullptr);
  o["species"] = u.species ? nlohmann::json(*u.species) : nlohmann::json(nullptr);
  o["place"] = u.place;
  o["prices"] = u.prices ? nlohmann::json::array({u.prices->first, u.prices->second}) : nlohmann::json(nullptr);
  if (u.moved) o["moved"] = to_json_value(*u.moved);
  if (u.cached) o["cached"] = *u.cached;
  if (u.machine) o["machine"] = *u.machine;
  if (u.cache_written) o["cache_written"] = *u.cache_written;
  if (u.micro_usd) o["micro_usd"] = *u.micro_usd;
  return o;
}

nlohmann::json to_json_value(const ToolCall& call) {
  return nlohmann::json{{"id", call.id}, {"name", call.name}, {"arguments", call.arguments}};
}

nlohmann::json to_json_value(const std::vector<ToolCall>& calls) {
  nlohmann::json out = nlohmann::json::array();
  for (const ToolCall& call : calls) out.push_back(to_json_value(call));
  return out;
}

std::string chat_content_text(const nlohmann::json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (!content.is_array()) return out;
  bool first = true;
  for (const auto& part : content) {
    if (!part.is_object()) continue;
    auto it = part.find("text");
    if (it == part.end() || !it->is_string()) continue;
    if (!first) out.push_back('\n');
    out += it->get_ref<const std::string&>();
    first = false;
  }
  return out;
}

bool has_non_white_space(std::string_view text) { return !trim_white_space(text).empty(); }

// ---- CallArguments ----

namespace {
constexpr std::size_t kMaxArgumentDepth = 512;

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool hex(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
}  // namespace

void CallArguments::append(std::string_view piece) {
  text_.append(piece);
  if (state_ == State::broken) return;
  for (char c : piece) {
    step(c);
    if (state_ == State::broken) return;
  }
}

void CallArguments::assign(std::string_view text) { *this = CallArguments(text); }

bool CallArguments::complete_json() const {
  if (state_ == State::done) return true;
  if (state_ != State::number || !stack_.empty()) return false;
  return num_ == Num::zero || num_ == Num::digits || num_ == Num::frac || num_ == Num::exp_digits;
}

void CallArguments::end_value() { state_ = stack_.empty() ? State::done : State::after_value; }

void CallArguments::close(char c) {
  const char want = c == '}' ? '{' : '[';
  if (stack_.empty() || stack_.back() != want) {
    state_ = State::broken;
    return;
  }
  stack_.pop_back();
  end_value();
}

void CallArguments::value_start(char c) {
  if (!started_) {
    started_ = true;
    top_is_object_ = c == '{';
  }
  switch (c) {
    case '{':
    case '[':
      if (stack_.size() >= kMaxArgumentDepth) {
        state_ = State::broken;
        return;
      }
      stack_.push_back(c);
      state_ = c == '{' ? State::first_key : State::first_value;
      return;
    case '"':
      in_key_ = false;
      state_ = State::string;
      return;
    case '-':
      num_ = Num::minus;
      state_ = State::number;
      return;
    case 't':
      literal_ = "rue";
      state_ = State::literal;
      return;
    case 'f':
      literal_ = "alse";
      state_ = State::literal;
      return;
    case 'n':
      literal_ = "ull";
      state_ = State::literal;
      return;
    default:
      if (digit(c)) {
        num_ = c == '0' ? Num::zero : Num::digits;
        state_ = State::number;
        return;
      }
      state_ = State::broken;
  }
}

void CallArguments::step(char c) {
  switch (state_) {
    case State::value:
    case State::first_value:
      if (json_space(c)) return;
      if (c == ']' && state_ == State::first_value) return close(c);
      return value_start(c);
    case State::first_key:
    case State::key:
      if (json_space(c)) return;
      if (c == '}' && state_ == State::first_key) return close(c);
      if (c == '"') {
        in_key_ = true;
        state_ = State::string;
        return;
      }
      state_ = State::broken;
      return;
    case State::colon:
      if (json_space(c)) return;
      state_ = c == ':' ? State::value : State::broken;
      return;
    case State::after_value:
      if (json_space(c)) return;
      if (c == ',') {
        state_ = stack_.back() == '{' ? State::key : State::value;
        return;
      }
      if (c == '}' || c == ']') return close(c);
      state_ = State::broken;
      return;
    case State::string:
      if (c == '\\') {
        state_ = State::escape;
      } else if (c == '"') {
        if (in_key_) {
          in_key_ = false;
          state_ = State::colon;
        } else {
          end_value();
        }
      } else if (static_cast<unsigned char>(c) < 0x20) {
        state_ = State::broken;
      }
      return;
    case State::escape:
      if (c == 'u') {
        hex_left_ = 4;
        state_ = State::unicode;
      } else if (c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' ||
                 c == 't') {
        state_ = State::string;
      } else {
        state_ = State::broken;
      }
      return;
    case State::unicode:
      if (!hex(c)) {
        state_ = State::broken;
      } else if (--hex_left_ == 0) {
        state_ = State::string;
      }
      return;
    case State::literal:
      if (literal_.empty() || c != literal_.front()) {
        state_ = State::broken;
        return;
      }
      literal_.remove_prefix(1);
      if (literal_.empty()) end_value();
      return;
    case State::number:
      switch (num_) {
        case Num::minus:
          if (c == '0') num_ = Num::zero;
          else if (digit(c)) num_ = Num::digits;
          else state_ = State::broken;
          return;
        case Num::zero:
        case Num::digits:
        case Num::frac:
          if (digit(c) && num_ != Num::zero) return;
          if (c == '.' && num_ != Num::frac) {
            num_ = Num::dot;
            return;
          }
          if (c == 'e' || c == 'E') {
            num_ = Num::exp;
            return;
          }
          break;
        case Num::dot:
          if (digit(c)) num_ = Num::frac;
          else state_ = State::broken;
          return;
        case Num::exp:
          if (c == '+' || c == '-') num_ = Num::exp_sign;
          else if (digit(c)) num_ = Num::exp_digits;
          else state_ = State::broken;
          return;
        case Num::exp_sign:
          if (digit(c)) num_ = Num::exp_digits;
          else state_ = State::broken;
          return;
        case Num::exp_digits:
          if (digit(c)) return;
          break;
      }
      // The number ended before this character, which the next state reads.
      end_value();
      return step(c);
    case State::done:
      if (!json_space(c)) state_ = State::broken;
      return;
    case State::broken:
      return;
  }
}

}  // namespace tovrin::agent
