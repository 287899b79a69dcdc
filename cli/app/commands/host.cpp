// The host command (and its old spelling grow): the 28 options of `GrowArgs`.
#include "cli/app/commands/commands.hpp"

namespace tovrin::app {
namespace {

using cmdline::Arg;
using cmdline::ArgKind;

cmdline::ValueCheck engine_check() {
  return [](std::string_view v) -> std::optional<std::string> {
    if (auto e = engine_choice_parse(v); !e) return e.error();
    return std::nullopt;
  };
}

// A path may be any bytes, but not none.
cmdline::ValueCheck path_check() {
  return [](std::string_view v) -> std::optional<std::string> {
    if (v.empty()) return std::string("a path can't be empty");
    return std::nullopt;
  };
}

Arg path_arg(Arg a) {
  a.kind = ArgKind::Value;
  a.non_utf8_ok = true;
  a.check = path_check();
  return a;
}

}  // namespace

void grow_args_build(cmdline::Command& c) {
  c.arg(path_arg({.id = "gguf", .long_name = "gguf", .value_name = "GGUF",
                  .help = "The model file (GGUF) to serve; it must be one tovrin' server offers. Once given, a plain "
                          "`tovrin host` starts the same way again"}))
      .arg(path_arg({.id = "vision", .long_name = "vision", .value_name = "FILE",
                     .help = "The model's vision file (an mmproj GGUF), so it sees pictures; by default the one "
                             "beside the model file, when there is one"}))
      .arg({.id = "when", .kind = ArgKind::Value, .long_name = "when", .value_name = "FROM-TO",
            .help = "Serve only between these times, by this computer's clock: 23:00-08:00. Outside them the model "
                    "is freed"})
      .arg({.id = "log", .long_name = "log",
            .help = "Stay in the foreground and print plain lines, for services and scripts (also in a pipe)"})
      .arg({.id = "stop", .long_name = "stop", .help = "Stop hosting on this computer", .conflicts = {"log", "status"}})
      .arg({.id = "status", .long_name = "status", .help = "Say what it's doing, in words (or with --json), and exit"})
      .arg({.id = "install", .long_name = "install",
            .help = "Host as a background service: at every login, and back after a failure (a launchd agent on "
                    "macOS, a systemd user unit on Linux). With the other flags, they're saved first",
            .conflicts = {"stop", "status", "uninstall"}})
      .arg({.id = "uninstall", .long_name = "uninstall", .help = "Take the background service out",
            .conflicts = {"stop", "status"}})
      .arg({.id = "engine_port", .kind = ArgKind::Value, .long_name = "engine-port", .value_name = "ENGINE_PORT",
            .help = "Loopback port for the engine", .default_value = "9337", .check = whole_number_check(kMaxU16)})
      .arg(path_arg({.id = "quellan", .long_name = "quellan", .value_name = "QUELLAN",
                     .help = "The Quellan binary (default: the engine tovrin installed, else `quellan` on PATH)",
                     .env = "TOVRIN_QUELLAN"}))
      .arg({.id = "engine_variant", .kind = ArgKind::Value, .long_name = "engine-variant", .value_name = "KIND",
            .help = "On Linux, the engine's kind: auto chooses by this computer's GPU; cpu, cuda (12 or 13, by the "
                    "GPU), cuda-12, cuda-13 or rocm asks for one. A GPU's engine that stops before its model loads "
                    "gives way to the CPU's",
            .default_value = "auto", .env = "TOVRIN_ENGINE_VARIANT", .check = engine_check()})
      .arg(path_arg({.id = "plugin", .long_name = "plugin", .value_name = "PLUGIN",
                     .help = "The tovrin receipts plugin (default: next to this executable)",
                     .env = "TOVRIN_RECEIPTS_PLUGIN"}))
      .arg({.id = "ctx_size", .kind = ArgKind::Value, .long_name = "ctx-size", .value_name = "CTX_SIZE",
            .help = "The engine's context, in tokens, for each request. By default the largest of 65,536, 32,768, "
                    "16,384 and 8,192 that the model was trained for and this computer holds. A computer that serves "
                    "others holds two, yours and theirs, where they fit",
            .check = whole_number_check(kMaxU32)})
      .arg({.id = "memory", .kind = ArgKind::Value, .long_name = "memory", .value_name = "SIZE",
            .help = "The memory models may use here, such as 110GB: more than the two thirds they get by default, "
                    "never more than Metal's own limit"})
      .arg({.id = "always_on", .long_name = "always-on",
            .help = "An always-on computer: keep serving others while you use it, never on battery"})
      .arg({.id = "rejoin_after", .kind = ArgKind::Value, .long_name = "rejoin-after", .value_name = "REJOIN_AFTER",
            .help = "Seconds without input before serving again", .default_value = "300",
            .check = whole_number_check(kMaxU64)})
      .arg({.id = "no_governor", .long_name = "no-governor",
            .help = "Serve regardless of input, power, GPU or memory (development)"})
      .arg({.id = "no_sandbox", .long_name = "no-sandbox", .help = "Run the engine outside the sandbox (not recommended)"})
      .arg({.id = "relays", .kind = ArgKind::Value, .long_name = "relays", .value_name = "RELAYS",
            .help = "Relays for reaching tovrin' server through NAT: \"tovrin\" (tovrin' and n0's), \"n0\" (public) "
                    "or \"off\"",
            .default_value = "tovrin"})
      .arg({.id = "engine_args", .kind = ArgKind::Value, .long_name = "engine-arg", .value_name = "ENGINE_ARGS",
            .help = "An extra Quellan flag (repeatable), e.g. `--engine-arg=--device --engine-arg=CPU`; for testing "
                    "admission",
            .repeatable = true, .hidden = true, .hyphen_values = true})
      .arg({.id = "country", .kind = ArgKind::Value, .long_name = "country", .value_name = "COUNTRY",
            .help = "The country this computer is in (ISO code); defaults to the one you declared at `init`. Hosts "
                    "serve only their own region"})
      .arg({.id = "groves", .kind = ArgKind::Value, .long_name = "group", .value_name = "NAME",
            .help = "Also serve this private group's computers directly (repeatable)", .repeatable = true})
      .arg({.id = "old_groves", .kind = ArgKind::Value, .long_name = "grove", .value_name = "OLD_GROVES",
            .help = "The old spelling of --group", .repeatable = true, .hidden = true})
      .arg({.id = "no_forest", .long_name = "no-public",
            .help = "Serve private groups only: not through tovrin' server, no credits, no admission"})
      .arg({.id = "old_no_forest", .long_name = "no-forest", .help = "The old spelling of --no-public", .hidden = true})
      .arg({.id = "claim_device", .kind = ArgKind::Value, .long_name = "claim-device", .value_name = "CLAIM_DEVICE",
            .help = "Override what this computer claims to be; for testing admission", .hidden = true})
      .arg({.id = "claim_backend", .kind = ArgKind::Value, .long_name = "claim-backend", .value_name = "CLAIM_BACKEND",
            .hidden = true})
      .arg({.id = "claim_working_set_gb", .kind = ArgKind::Value, .long_name = "claim-working-set-gb",
            .value_name = "CLAIM_WORKING_SET_GB", .hidden = true, .check = whole_number_check(kMaxU64)});
}

Result<GrowArgs> grow_args_read(const cmdline::Matches& m) {
  GrowArgs g;
  g.gguf = optional_text(m, "gguf");
  g.vision = optional_text(m, "vision");
  g.when = optional_text(m, "when");
  g.log = m.flag("log");
  g.stop = m.flag("stop");
  g.status = m.flag("status");
  g.install = m.flag("install");
  g.uninstall = m.flag("uninstall");
  g.engine_port = uint16_t(TOVRIN_TRY(required_whole(m, "engine_port", kMaxU16)));
  g.quellan = optional_text(m, "quellan");
  auto variant = TOVRIN_TRY(required_text(m, "engine_variant"));
  auto engine = engine_choice_parse(variant);
  if (!engine) return std::unexpected(missing_argument("engine_variant"));
  g.engine_variant = *engine;
  g.plugin = optional_text(m, "plugin");
  if (auto n = TOVRIN_TRY(optional_whole(m, "ctx_size", kMaxU32))) g.ctx_size = uint32_t(*n);
  g.memory = optional_text(m, "memory");
  g.always_on = m.flag("always_on");
  g.rejoin_after = TOVRIN_TRY(required_whole(m, "rejoin_after", kMaxU64));
  g.no_governor = m.flag("no_governor");
  g.no_sandbox = m.flag("no_sandbox");
  g.relays = TOVRIN_TRY(required_text(m, "relays"));
  g.engine_args = m.values("engine_args");
  g.country = optional_text(m, "country");
  g.groves = m.values("groves");
  g.old_groves = m.values("old_groves");
  g.no_forest = m.flag("no_forest");
  g.old_no_forest = m.flag("old_no_forest");
  g.claim_device = optional_text(m, "claim_device");
  g.claim_backend = optional_text(m, "claim_backend");
  g.claim_working_set_gb = TOVRIN_TRY(optional_whole(m, "claim_working_set_gb", kMaxU64));
  return g;
}

}  // namespace tovrin::app
