// The mcp command: add, list, remove and serve, read into `McpCommand`.
#include "cli/app/commands/commands.hpp"

namespace tovrin::app {
namespace {

using cmdline::ArgKind;

cmdline::Command add_build() {
  cmdline::Command c("add");
  c.about =
      "Add a server: `tovrin mcp add NAME -- COMMAND ARGS\u2026` runs a program, `tovrin mcp add --transport http NAME "
      "URL` reaches one over HTTP. Options go before NAME, as in Claude Code";
  c.arg({.id = "transport", .kind = ArgKind::Value, .long_name = "transport", .short_name = 't',
         .value_name = "TRANSPORT", .help = "stdio, a program tovrin code starts (the default), or http",
         .default_value = "stdio"})
      .arg({.id = "scope", .kind = ArgKind::Value, .long_name = "scope", .short_name = 's', .value_name = "SCOPE",
            .help = "user: yours, in ~/.tovrin/mcp.json (the default). project: this project's .mcp.json, shared "
                    "with it, which tovrin code asks you about on its trust screen before it runs",
            .default_value = "user"})
      .arg({.id = "env", .kind = ArgKind::Value, .long_name = "env", .short_name = 'e', .value_name = "NAME[=VALUE]",
            .help = "A variable for the server (repeatable): NAME keeps only its name, and tovrin code reads the "
                    "value from your environment when the server starts; NAME=VALUE keeps the value",
            .repeatable = true})
      .arg({.id = "header", .kind = ArgKind::Value, .long_name = "header", .short_name = 'H', .value_name = "HEADER",
            .help = "A header for a server over HTTP (repeatable): \"Name: value\", with ${NAME} to take a secret "
                    "from your environment",
            .repeatable = true})
      .arg({.id = "client_id", .kind = ArgKind::Value, .long_name = "client-id", .value_name = "ID",
            .help = "For signing in: a client id registered with the server beforehand"})
      .arg({.id = "callback_port", .kind = ArgKind::Value, .long_name = "callback-port", .value_name = "PORT",
            .help = "For signing in: the port the sign-in comes back to on this computer",
            .check = whole_number_check(kMaxU16)})
      .arg({.id = "yes", .long_name = "yes", .help = "Keep a secret given inline in your own file, after the warning"})
      .arg({.id = "name", .kind = ArgKind::Positional, .value_name = "NAME",
            .help = "Its name, as tovrin code and Claude Code call it", .required = true})
      .arg({.id = "rest", .kind = ArgKind::PositionalList, .value_name = "URL | COMMAND ARGS",
            .help = "Its address, with --transport http; else, after --, the command and its arguments",
            .hyphen_values = true, .trailing = true});
  return c;
}

Result<McpCommand> add_read(const cmdline::Matches& s) {
  McpCommand::Add a;
  a.transport = TOVRIN_TRY(required_text(s, "transport"));
  a.scope = TOVRIN_TRY(required_text(s, "scope"));
  a.env = s.values("env");
  a.header = s.values("header");
  a.client_id = optional_text(s, "client_id");
  if (auto p = TOVRIN_TRY(optional_whole(s, "callback_port", kMaxU16))) a.callback_port = uint16_t(*p);
  a.yes = s.flag("yes");
  a.name = TOVRIN_TRY(required_text(s, "name"));
  a.rest = s.values("rest");
  return McpCommand{a};
}

}  // namespace

void mcp_command_build(cmdline::Command& c) {
  c.subcommand_required = true;
  c.help_when_bare = true;
  cmdline::Command list("list");
  list.about = "The servers tovrin code reads here: yours, then this project's";
  cmdline::Command remove("remove");
  remove.about = "Remove a server from the file it's in, and forget its sign-in";
  remove
      .arg({.id = "scope", .kind = ArgKind::Value, .long_name = "scope", .short_name = 's', .value_name = "SCOPE",
            .help = "user or project, when both have a server of this name"})
      .arg({.id = "name", .kind = ArgKind::Positional, .value_name = "NAME",
            .help = "The server's name, as tovrin mcp list shows it", .required = true});
  cmdline::Command serve("serve");
  serve.about =
      "Serve tovrin to another agent you run (Claude Code, Codex, an editor) as an MCP server, on standard input and "
      "output: tovrin code's memories for this project, your background tasks and your credits, to read; and "
      "memories it suggests, used only after your yes. It never runs commands, edits files or spends credits";
  serve.arg({.id = "folder", .kind = ArgKind::Value, .long_name = "folder", .value_name = "DIR",
             .help = "The project, if not this folder", .non_utf8_ok = true});
  c.subcommand(add_build()).subcommand(std::move(list)).subcommand(std::move(remove)).subcommand(std::move(serve));
}

Result<McpCommand> mcp_command_read(const cmdline::Matches& m) {
  if (!m.sub || m.subcommand.empty()) return std::unexpected(subcommand_missing());
  const cmdline::Matches& s = *m.sub;
  if (m.subcommand == "add") return add_read(s);
  if (m.subcommand == "list") return McpCommand{McpCommand::List{}};
  if (m.subcommand == "remove")
    return McpCommand{McpCommand::Remove{optional_text(s, "scope"), TOVRIN_TRY(required_text(s, "name"))}};
  if (m.subcommand == "serve") return McpCommand{McpCommand::Serve{optional_text(s, "folder")}};
  return std::unexpected(subcommand_unknown(m.subcommand));
}

}  // namespace tovrin::app
