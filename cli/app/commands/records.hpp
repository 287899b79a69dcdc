// The typed records the command line parses into, one per top-level command,
// and the option sets several commands share. Texts are kept exactly as typed.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tovrin::app {

enum class ThinkLevel : uint8_t { Low, Medium, High };

/// "low", "medium" or "high".
std::string_view think_level_name(ThinkLevel level);

/// The engine kind asked for with --engine-variant.
enum class EngineChoice : uint8_t { Auto, Cpu, Cuda, Cuda12, Cuda13, Rocm };

// ---- Question options ----

/// Where jobs go: a private group or the public network.
struct GroveChoice {
  std::optional<std::string> grove;      // --group
  std::optional<std::string> old_grove;  // --grove
  bool forest = false;                   // --public
  bool old_forest = false;               // --forest
  std::string relays = "tovrin";         // --grove-relays
};

/// What a request and a day may cost through the proxy or for a code task.
struct Limits {
  double budget = 5;                      // credits
  double daily_cap = 50;                  // --daily-limit
  std::optional<double> old_daily_cap;    // --daily-cap
  bool no_scrub = false;
};

/// How a question is asked.
struct TalkArgs {
  std::optional<std::string> model;
  double budget = 5;
  std::optional<ThinkLevel> think;
  std::optional<std::pair<ThinkLevel, std::string>> thinking;  // the old word as typed
  bool no_scrub = false;
  GroveChoice choice;
};

struct Ask {
  TalkArgs talk;
  std::vector<std::string> prompt;
};

struct Chat {
  TalkArgs talk;
  std::optional<uint64_t> resume;  // 0 for --continue without a number
};

struct Serve {
  uint16_t port = 9663;
  Limits limits;
  GroveChoice choice;
};

// ---- code ----

struct Code {
  std::optional<std::string> tool;
  std::optional<std::string> from;
  std::optional<std::string> which;
  std::optional<std::string> run;
  std::string mode = "ask";
  std::vector<std::string> allow;
  uint32_t max_steps = 60;
  bool memory = false;
  std::optional<std::string> resume;  // "latest" for --resume alone
  std::optional<std::string> think;
  std::optional<std::string> edit_format;
  bool no_outline = false;
  std::optional<std::string> helpers;
  std::optional<std::string> sprouts;
  std::vector<std::string> add_dir;
  std::optional<std::string> model;
  Limits limits;
  GroveChoice choice;
  std::vector<std::string> args;
  std::optional<std::string> server;
  std::optional<uint32_t> window;
  std::optional<std::string> key_env;
  bool this_computer = false;
  std::optional<std::string> allow_server;
  bool bare = false;
  std::optional<std::string> output_schema;
  bool yes = false;
  std::optional<std::string> worktree;  // "" for --worktree alone
  std::optional<std::string> goal;
  bool second_look = false;
  bool watch = false;
  std::optional<std::string> bg;
  bool all = false;
  bool anyway = false;
  bool refresh = false;
  std::optional<std::string> agent_name;
  std::optional<std::string> description;
  std::optional<std::string> may;
  std::optional<std::string> agent_place;
  std::optional<std::string> instructions;
  std::optional<std::string> instructions_file;
  std::optional<std::string> background_task;
  bool send_pictures = false;
  bool experimental = false;
  bool acp = false;
  bool grow_skills = false;
  bool keep_drafts = false;
  // The options with a default that were written on the line, at their default
  // too, by their ids ("mode", "max_steps", "budget", "daily_cap", "relays").
  std::set<std::string> typed;
};

// ---- host ----

struct GrowArgs {
  std::optional<std::string> gguf;
  std::optional<std::string> vision;
  std::optional<std::string> when;
  bool log = false;
  bool stop = false;
  bool status = false;
  bool install = false;
  bool uninstall = false;
  uint16_t engine_port = 9337;
  std::optional<std::string> quellan;
  EngineChoice engine_variant = EngineChoice::Auto;
  std::optional<std::string> plugin;
  std::optional<uint32_t> ctx_size;
  std::optional<std::string> memory;
  bool always_on = false;
  uint64_t rejoin_after = 300;
  bool no_governor = false;
  bool no_sandbox = false;
  std::string relays = "tovrin";
  std::vector<std::string> engine_args;
  std::optional<std::string> country;
  std::vector<std::string> groves;
  std::vector<std::string> old_groves;
  bool no_forest = false;
  bool old_no_forest = false;
  std::optional<std::string> claim_device;
  std::optional<std::string> claim_backend;
  std::optional<uint64_t> claim_working_set_gb;
};

// ---- setup ----

struct Init {
  std::string gateway;
  std::optional<std::string> country;
  bool adult = false;
  std::optional<std::string> invite;
  std::optional<std::string> device_of;
  bool groups_only = false;
  bool groves_only = false;
};

struct Update {
  bool check = false;
  bool undo = false;
};

struct Uninstall {
  bool yes = false;
};

struct Web {
  std::optional<std::string> site;
  bool qr = false;
  bool print = false;
};

// ---- other top-level commands ----

struct History {
  std::optional<uint64_t> n;
  bool receipts = false;
};

struct Tree {
  std::optional<std::string> folder;
  std::optional<std::string> html;
};

struct Forget {
  bool yes = false;
};

struct Pause {
  std::optional<std::string> for_;
};

struct ConfigArgs {
  struct Set {
    std::string key;
    std::string value;
  };
  struct Unset {
    std::string key;
  };
  using ConfigAction = std::variant<Set, Unset>;
  std::optional<ConfigAction> action;
};

struct Help {
  std::vector<std::string> topic;
};

// ---- credits and ledger ----

struct Credits {
  struct Give {
    double amount = 0;
    std::string to;
  };
  struct Statement {
    std::string period;
    std::optional<std::string> out;
  };
  using CreditsAction = std::variant<Give, Statement>;
  std::optional<CreditsAction> action;
};

struct Ledger {
  struct Balance {};
  struct Verify {
    uint64_t ledger_index = 0;
  };
  using LedgerAction = std::variant<Balance, Verify>;
  std::optional<LedgerAction> action;
};

// ---- group ----

struct GroupCommand {
  struct Create {
    std::string name;
    std::optional<std::string> label;
  };
  struct Invite {
    std::string name;
    uint64_t hours = 24;
    bool no_wait = false;
    bool spoken = false;
    std::string relays = "tovrin";
    std::optional<std::string> friend_;
  };
  struct Join {
    std::vector<std::string> token;
    std::optional<std::string> code;
    std::optional<std::string> group;
    std::optional<std::string> grove;
    std::optional<std::string> label;
    std::string relays = "tovrin";
  };
  struct Leave {
    std::string name;
    std::string relays = "tovrin";
  };
  struct Members {
    std::string name;
  };
  struct Remove {
    std::string name;
    std::string who;
  };
  struct Kick {
    std::string name;
    std::string who;
  };
  struct Settings {
    std::string name;
    std::optional<std::string> list_lasts;
  };
  struct Hours {
    std::string name;
    std::optional<std::string> friend_;
    std::optional<std::string> hour;
    std::optional<std::string> day;
  };
  struct Usage {
    std::optional<std::string> name;
  };
  std::variant<Create, Invite, Join, Leave, Members, Remove, Kick, Settings, Hours, Usage> value;
};

/// `group` and its old spelling `grove`.
struct Group {
  std::optional<GroupCommand> command;
};

// ---- mcp ----

struct McpCommand {
  struct Add {
    std::string transport = "stdio";
    std::string scope = "user";
    std::vector<std::string> env;
    std::vector<std::string> header;
    std::optional<std::string> client_id;
    std::optional<uint16_t> callback_port;
    bool yes = false;
    std::string name;
    std::vector<std::string> rest;
  };
  struct List {};
  struct Remove {
    std::optional<std::string> scope;
    std::string name;
  };
  struct Serve {
    std::optional<std::string> folder;
  };
  std::variant<Add, List, Remove, Serve> value;
};

struct Mcp {
  McpCommand command;
};

// ---- account ----

struct AccountCommand {
  struct Keychain {};
  struct Authorize {
    std::string key;
    std::string label = "device";
    double daily = 20;
    uint64_t days = 30;
  };
  struct Revoke {
    std::string device;
  };
  struct Devices {};
  struct Recovery {
    std::optional<std::string> out;
  };
  struct Recover {
    std::string file;
    bool key_file = false;
  };
  struct Delete {
    std::optional<std::string> confirm;
  };
  std::variant<Keychain, Authorize, Revoke, Devices, Recovery, Recover, Delete> value;
};

struct Account {
  std::optional<AccountCommand> command;
};

/// A top-level command's record. Commands without options (whoami, doctor,
/// models, resume, public, forest) hold nothing; an old spelling holds the record
/// of its new word.
using Record = std::variant<std::monostate, Init, Update, Uninstall, Web, Credits, Ask, Chat, History, Tree,
                            Forget, Serve, Code, GrowArgs, Pause, Account, ConfigArgs, Group, Ledger, Mcp, Help>;

}  // namespace tovrin::app
