// The groups view from files, the reach cache, the answers put into the view,
// and the view in words and JSON.
#include "cli/app/groups/group_view.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <thread>

#include "base/files.hpp"
#include "base/runtime.hpp"
#include "cli/app/account/summary.hpp"
#include "cli/app/groups/group_view_home.hpp"
#include "cli/app/groups/grove_models.hpp"
#include "cli/app/groups/grove_routing.hpp"
#include "cli/app/home/home_loop.hpp"
#include "cli/app/hosting/status.hpp"
#include "cli/app/settings/account_config.hpp"
#include "cli/app/settings/settings.hpp"
#include "testing/account_home.hpp"
#include "testing/groups/grove_test_support.hpp"

namespace tovrin::app::groups {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using test_support::seeded_id;

constexpr std::uint64_t kViewNow = 1'800'000'000'000;
constexpr std::uint64_t kHourMs = 3'600'000;

std::string fp(std::uint8_t fill) { return account::key_fingerprint(seeded_id(fill)); }

// This computer (account 1, node 2) owns "home" as desk; laptop (node 3) is
// ana's, joined 23 hours ago; den (node 4) is the owner's, joined a day ago.
void owner_home(const fs::path& home) {
  test_support::home_with_keys(home, 1, 2);
  ASSERT_TRUE(grove_create(home, "home", "desk", kViewNow - 30 * kHourMs));
  test_support::admit(home, "home", 3, "laptop", "ana", kViewNow - 23 * kHourMs);
  test_support::admit(home, "home", 4, "den\x1b[2J", std::nullopt, kViewNow - 24 * kHourMs);
}

TEST(GroveReachFile, ReadsWholeOrNotAtAll) {
  struct Case {
    const char* text;
    std::size_t entries;
  };
  const Case cases[] = {
      {R"({"aaaa bbbb":{"reach":"serving","models":["m"],"at_ms":5,"species":"oak"}})", 1},
      {R"({"aaaa bbbb":{"reach":"away","at_ms":5}})", 1},                          // models may be absent
      {R"({"aaaa bbbb":{"reach":"sleeping","models":[],"at_ms":1}})", 1},          // unknown words are kept
      {R"({"aaaa bbbb":{"reach":"online","models":[]}})", 0},                      // at_ms is required
      {R"({"aaaa bbbb":{"models":[],"at_ms":1}})", 0},                             // and so is reach
      {R"({"a":{"reach":"online","at_ms":1},"a":{"reach":"away","at_ms":2}})", 0},  // a repeated key
      {R"({"a":{"reach":"online","at_ms":-1}})", 0},
      {R"({"a":{"reach":"online","at_ms":1,"models":[3]}})", 0},
      {R"({"a":{"reach":"online","at_ms":1}} x)", 0},
      {"[]", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(groves_reach_parse(c.text).size(), c.entries) << c.text;
  const auto kept = groves_reach_parse(R"({"aaaa bbbb":{"reach":"online","at_ms":7,"species":"elm"}})");
  EXPECT_EQ(kept.at("aaaa bbbb").species, "elm");
  GroveReachCache cache{{"zz zz", {"sleeping", {}, 1, std::nullopt}}, {"ab cd", {"serving", {"m"}, 9, "oak"}}};
  EXPECT_EQ(groves_reach_text(cache),
            R"({"ab cd":{"reach":"serving","models":["m"],"at_ms":9,"species":"oak"},"zz zz":{"reach":"sleeping","models":[],"at_ms":1}})");
  EXPECT_EQ(groves_reach_parse(groves_reach_text(cache)), cache);
}

TEST(GroveView, IsBuiltFromTheGroupFilesAndTheCache) {
  TempDir dir;
  const fs::path home = dir.path();
  owner_home(home);
  ASSERT_TRUE(files::write_private_file(
      home / "groves-reach.json",
      fmt::format(R"({{"{}":{{"reach":"serving","models":["m"],"at_ms":42,"species":"elm"}},"{}":{{"reach":"sleeping","at_ms":43}}}})",
                  fp(3), fp(4))));
  const GroveView view = groveview_show(home, kViewNow);
  ASSERT_EQ(view.groups.size(), 1u);
  const GroveViewGroup& g = view.groups[0];
  EXPECT_EQ(g.name, "home");
  EXPECT_TRUE(g.is_owner);
  EXPECT_FALSE(g.lapsed);
  ASSERT_EQ(g.members.size(), 3u);
  const auto& desk = g.members[0];
  EXPECT_TRUE(desk.this_computer);
  EXPECT_TRUE(desk.owners_computer);
  EXPECT_EQ(desk.reach.kind, Reach::Kind::online);  // not hosting
  EXPECT_NE(desk.species, Species::none);
  EXPECT_FALSE(desk.at_ms);
  const auto& laptop = g.members[1];
  EXPECT_EQ(laptop.fingerprint, fp(3));
  EXPECT_EQ(laptop.friend_name, "ana");
  EXPECT_EQ(laptop.reach, (Reach{Reach::Kind::serving, {"m"}}));
  EXPECT_EQ(laptop.at_ms, 42u);
  EXPECT_EQ(laptop.species, Species::none);  // "elm" is no kind
  EXPECT_FALSE(laptop.owners_computer);
  // An unknown reach word is not read; the label loses its escape.
  const auto& den = g.members[2];
  EXPECT_EQ(den.reach.kind, Reach::Kind::not_asked);
  EXPECT_EQ(den.label.find('\x1b'), std::string::npos);
  // The join of 23 hours ago is listed, the one of 24 hours ago is not.
  ASSERT_EQ(g.joins.size(), 1u);
  EXPECT_EQ(g.joins[0].label, "laptop");
  EXPECT_EQ(g.joins[0].how, "an invite");
  EXPECT_EQ(g.joins[0].short_id, hex_encode(seeded_id(3)).substr(0, 4) + " " + hex_encode(seeded_id(3)).substr(4, 4));
  EXPECT_FALSE(view.default_group);
  EXPECT_FALSE(view.groves_only);  // no config.json
}

// The model this computer's hosting serves comes from host-status.json, a file:
// it reaches the plain words without its escapes, as the other computers' do.
TEST(GroveView, ThisComputersServedModelLosesItsEscapes) {
  TempDir dir;
  const fs::path home = dir.path();
  owner_home(home);
  hosting::HostStatusView status;
  status.phase = HostPhase::Serving;
  status.model = "org/qwen\x1b]0;owned\x07-7b";
  status.groves = {"home"};
  status.pid = static_cast<std::uint32_t>(::getpid());
  status.updated_ms = kViewNow;
  status.started_ms = kViewNow;
  ASSERT_TRUE(files::write_private_file(home / "host-status.json", hosting::host_status_to_json(status)));
  const GroveView view = groveview_show(home, kViewNow);
  ASSERT_EQ(view.groups.size(), 1u);
  const GroveViewMember& desk = view.groups[0].members[0];
  ASSERT_TRUE(desk.this_computer);
  ASSERT_EQ(desk.reach.kind, Reach::Kind::serving);
  ASSERT_EQ(desk.reach.models.size(), 1u);
  EXPECT_EQ(desk.reach.models[0].find_first_of("\x1b\x07"), std::string::npos) << desk.reach.models[0];
  const std::string words = groups_status_text(view);
  EXPECT_EQ(words.find('\x1b'), std::string::npos) << words;
}

// The open invite's code is read back from the group file, and so reaches the
// words and the groups screen without its escapes, as the members' labels do.
TEST(GroveView, TheOpenInvitesCodeLosesItsEscapes) {
  TempDir dir;
  const fs::path home = dir.path();
  owner_home(home);
  auto state = grove_state_load(home, "home");
  ASSERT_TRUE(state);
  Issued invite;
  invite.secret_sha256 = std::string(64, 'a');
  invite.expires_at_ms = 4'000'000'000'000;  // open whatever the clock reads
  invite.code = "123\x1b]0;owned\x07" "456";
  invite.tries_left = 3;
  state->invites.push_back(invite);
  ASSERT_TRUE(grove_state_save(home, "home", *state));
  const GroveView view = groveview_show(home, kViewNow);
  ASSERT_EQ(view.groups.size(), 1u);
  ASSERT_TRUE(view.groups[0].invite);
  EXPECT_EQ(view.groups[0].invite->code.find_first_of("\x1b\x07"), std::string::npos) << view.groups[0].invite->code;
  const std::string words = groups_status_text(view);
  EXPECT_NE(words.find("A pairing code, 123"), std::string::npos) << words;
  EXPECT_EQ(words.find_first_of("\x1b\x07"), std::string::npos) << words;
}

TEST(GroveView, SavingKeepsWhatItDoesNotReplaceAndNeverWritesThisComputer) {
  TempDir dir;
  const fs::path home = dir.path();
  owner_home(home);
  const std::string old = fmt::format(
      R"({{"{}":{{"reach":"serving","models":["m"],"at_ms":42,"species":"elm"}},"{}":{{"reach":"sleeping","models":[],"at_ms":43}},"zz zz":{{"reach":"sleeping","models":[],"at_ms":1}}}})",
      fp(3), fp(4));
  ASSERT_TRUE(files::write_private_file(home / "groves-reach.json", old));
  GroveView view = groveview_show(home, kViewNow);
  // laptop answered nothing (its stored kind word stays); den was never asked.
  view.groups[0].members[1].reach = Reach{Reach::Kind::away, {}};
  groves_reach_save(home, view, kViewNow);
  auto saved = groves_reach_load(home);
  EXPECT_EQ(saved.at(fp(3)), (GroveReach{"away", {}, kViewNow, "elm"}));
  EXPECT_EQ(saved.at(fp(4)), (GroveReach{"sleeping", {}, 43, std::nullopt}));
  EXPECT_EQ(saved.at("zz zz"), (GroveReach{"sleeping", {}, 1, std::nullopt}));
  EXPECT_FALSE(saved.contains(fp(2)));
  EXPECT_EQ(test_support::mode_of(home / "groves-reach.json"), 0600u);
  // Asked again: den serves and says it is a Mac; a damaged file starts afresh.
  ASSERT_TRUE(files::write_private_file(home / "groves-reach.json", "{"));
  view.groups[0].members[2].reach = Reach{Reach::Kind::serving, {"a", "b"}};
  view.groups[0].members[2].species = Species::birch;
  groves_reach_save(home, view, kViewNow + 1);
  saved = groves_reach_load(home);
  EXPECT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved.at(fp(4)), (GroveReach{"serving", {"a", "b"}, kViewNow + 1, "birch"}));
  EXPECT_EQ(saved.at(fp(3)), (GroveReach{"away", {}, kViewNow + 1, std::nullopt}));
}

TEST(GroveView, AnswersMeanAReachAndMatchMembersByTheirWholeNodeId) {
  EXPECT_EQ(reach_models_or_state(std::nullopt), (Reach{Reach::Kind::away, {}}));
  // Served ids read as every other screen names a model: family and size, a
  // name:tag kept whole.
  EXPECT_EQ(reach_models_or_state(ReachAnswer{
                {"org/Some-Model-GGUF", "local:other", "x/y-gguf", "unsloth/Qwen3-30B-A3B-GGUF:Q4_K_M"}, {}, false}),
            (Reach{Reach::Kind::serving, {"Some-Model", "local:other", "y", "Qwen3 30B"}}));
  EXPECT_EQ(reach_models_or_state(ReachAnswer{{}, {}, true}), (Reach{Reach::Kind::not_listed, {}}));
  EXPECT_EQ(reach_models_or_state(ReachAnswer{{}, {}, false}), (Reach{Reach::Kind::online, {}}));

  // Two computers whose keys share their first four bytes: each gets its own answer.
  NodeId one{}, two{};
  one.fill(7);
  two.fill(7);
  two[31] = 8;
  GroveView view;
  GroveViewGroup g;
  g.name = "home";
  auto member = [](std::string label, NodeId node, bool valid, Species kind) {
    GroveViewMember m;
    m.label = std::move(label);
    m.node = node;
    m.node_valid = valid;
    m.species = kind;
    return m;
  };
  g.members = {member("me", one, true, Species::oak), member("one", one, true, Species::pine),
               member("two", two, true, Species::pine), member("bad", two, false, Species::none)};
  g.members[0].this_computer = true;
  g.members[0].reach = Reach{Reach::Kind::online, {}};
  view.groups.push_back(g);
  GroveViewGroup other = g;
  other.name = "other";
  view.groups.push_back(other);
  std::map<NodeId, std::optional<ReachAnswer>> answers;
  answers[one] = std::nullopt;
  answers[two] = ReachAnswer{{"m"}, "birch", false};
  groveview_apply_answers(view, {"home"}, answers);
  const auto& m = view.groups[0].members;
  EXPECT_EQ(m[0].reach.kind, Reach::Kind::online);  // this computer keeps its own
  EXPECT_EQ(m[1].reach.kind, Reach::Kind::away);
  EXPECT_EQ(m[1].species, Species::pine);
  EXPECT_EQ(m[2].reach, (Reach{Reach::Kind::serving, {"m"}}));
  EXPECT_EQ(m[2].species, Species::birch);
  EXPECT_EQ(m[3].reach.kind, Reach::Kind::away);  // no key, no answer
  // A group that wasn't asked keeps what it had.
  EXPECT_EQ(view.groups[1].members[2].reach.kind, Reach::Kind::not_asked);
}

GroveView printed_view() {
  GroveView view;
  GroveViewGroup g;
  g.name = "home";
  g.is_owner = true;
  GroveViewMember desk;
  desk.label = "desk";
  desk.fingerprint = "0102 0304";
  desk.this_computer = true;
  desk.owners_computer = true;
  desk.reach = Reach{Reach::Kind::online, {}};
  GroveViewMember laptop;
  laptop.label = "laptop";
  laptop.fingerprint = "aabb ccdd";
  laptop.friend_name = "ana";
  laptop.reach = Reach{Reach::Kind::serving, {"m", "n"}};
  GroveViewMember den;
  den.label = "den";
  den.fingerprint = "eeff 0011";
  den.reach = Reach{Reach::Kind::not_listed, {}};
  g.members = {desk, laptop, den};
  g.joins.push_back(RecentJoin{"laptop", "aabb ccdd", "the code", 1000});
  view.groups.push_back(g);
  return view;
}

// The local search, told whom to listen for.
class HeardNobody : public LocalFinder {
 public:
  Task<std::map<NodeId, net::EndpointAddress>> find(std::set<NodeId> wanted) override {
    asked.push_back(std::move(wanted));
    co_return std::map<NodeId, net::EndpointAddress>{};
  }
  std::vector<std::set<NodeId>> asked;
};

// A group whose list can't be read (its file is gone) takes nobody out of the
// local search: the computers of the groups that read are still listened for.
TEST(GroveView, TheLocalSearchListensForEveryComputerAskedWhenAnotherListCantBeRead) {
  TempDir dir;
  const fs::path home = dir.path();
  owner_home(home);
  GroveView view = groveview_show(home, kViewNow);
  GroveViewGroup gone;
  gone.name = "gone";
  view.groups.push_back(gone);
  auto finder = std::make_shared<HeardNobody>();
  auto rt = std::move(*Runtime::create({2, 4}));
  const Status ran = rt->block_on([&]() -> Task<Status> {
    net::SecretKey key{};
    key.fill(9);
    std::vector<std::string> none;
    auto bound = co_await net::net_endpoint_start(key, none, net::RelayMode::off, false);
    if (!bound) co_return std::unexpected(bound.error());
    view = co_await groveview_render(std::move(view), net::RelayMode::off, home, *bound, finder);
    bound->close();
    co_return Status{};
  }());
  rt->shutdown();
  ASSERT_TRUE(ran) << ran.error().text();
  ASSERT_EQ(finder->asked.size(), 1u);
  EXPECT_EQ(finder->asked[0], (std::set<NodeId>{seeded_id(3), seeded_id(4)}));
  // Nobody answered: the computers of the group that read are away.
  EXPECT_EQ(view.groups[0].members[1].reach.kind, Reach::Kind::away);
}

TEST(GroveView, InPlainWords) {
  GroveView none;
  none.default_group = "home";
  EXPECT_EQ(groups_status_text(none), "This computer isn't in a private group. Start one with tovrin group create home.\n");
  GroveView view = printed_view();
  const std::string text = groups_status_text(view);
  EXPECT_TRUE(text.starts_with("Private group home (you own it):\n"
                               "  this computer, the owner; online, serving nothing\n"
                               "  laptop, ana's; serving m, n\n"
                               "  den; online, its file isn't for friends\n"
                               "  " + grove_unlisted_for_friends_text({"den"}) + ".\n"
                               "  laptop joined at "))
      << text;
  EXPECT_TRUE(text.ends_with(" by the code; its fingerprint is aabb ccdd.\nYour questions go to the public network.\n"))
      << text;
  // An open code, then this computer's part in the group, then the unlisted note.
  GroveView lapsed = printed_view();
  lapsed.groups[0].invite = GroveViewInvite{"123 456", 0};
  lapsed.groups[0].lapsed = "waiting for desk: its list of members ran out Mon 09:05.";
  const std::string with_part = groups_status_text(lapsed);
  EXPECT_NE(with_part.find("  den; online, its file isn't for friends\n"
                           "  A pairing code, 123 456, is open until "),
            std::string::npos)
      << with_part;
  EXPECT_NE(with_part.find(".\n  This computer is waiting for desk: its list of members ran out Mon 09:05.\n"
                           "  " + grove_unlisted_for_friends_text({"den"}) + ".\n"),
            std::string::npos)
      << with_part;
  view.groves_only = true;
  EXPECT_TRUE(groups_status_text(view).ends_with(
      "This computer is set up for private groups only, so a question names its group: tovrin ask --group NAME \"…\", "
      "or send every question to one: tovrin config set group NAME.\n"));
  view.default_group = "home";
  EXPECT_TRUE(groups_status_text(view).ends_with("\nYour questions go to private group home.\n"));
  // A group owned elsewhere is named after its owner's computer, when one is marked.
  view.groups[0].is_owner = false;
  view.groups[0].members[0].owners_computer = false;
  EXPECT_TRUE(groups_status_text(view).starts_with("Private group home (owned by another account):\n"));
  view.groups[0].members[2].owners_computer = true;
  EXPECT_TRUE(groups_status_text(view).starts_with("Private group home (owned by den):\n"));
}

// The settings a groups screen writes off the loop come back through the
// inbox: applies them as they come until `want` are back (or 30 s pass).
std::size_t settings_back(home::HomeLoop& loop, std::size_t want) {
  std::size_t back = 0;
  for (int i = 0; i < 6000 && back < want; ++i) {
    auto items = loop.launch.inbox->take();
    for (auto& apply : items) apply(loop);
    back += items.size();
    if (back < want) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return back;
}

// The groups screen of the home application: choosing where questions go
// reaches this application's conversation as well as the setting.
// The default group is kept in config.json; a computer without one is told so
// and nothing is made in its home folder.
TEST(DefaultGroup, SetAndClearedInTheConfigurationOnly) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  auto refused = config_set_group(home, std::string("office"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kNoAccountYet);
  EXPECT_FALSE(fs::exists(home));
  fs::create_directories(home);
  ASSERT_FALSE(config_set_group(home, std::string("office")));
  EXPECT_TRUE(fs::is_empty(home));

  Config config;
  config.account = std::string(32, 'a');
  ASSERT_TRUE(testing::write_account_config(home, config));
  ASSERT_TRUE(config_set_group(home, std::string("office")));
  EXPECT_EQ(load_settings(home).grove, "office");
  ASSERT_TRUE(config_set_group(home, std::nullopt));
  EXPECT_EQ(load_settings(home).grove, std::nullopt);
}

TEST(GroupsHomeScreen, ChoosingWhereQuestionsGoTellsTheConversation) {
  TempDir dir;
  boost::asio::io_context io;
  std::vector<home::ChatCommand> sent;
  home::HomeLaunch launch;
  launch.start.screen = home::HomeScreen::Groups;
  launch.snapshot.set_up = true;
  launch.chat_command = [&](const home::ChatCommand& c) { sent.push_back(c); };
  auto feed = std::make_shared<GroupsFeed>();
  auto view = std::make_unique<GroupsHomeView>(feed, dir.path(), launch.inbox, io.get_executor());
  home::GroupView office;
  office.name = "office";
  view->take({office}, std::nullopt, false);
  launch.views[static_cast<std::size_t>(home::HomeScreen::Groups)] = std::move(view);
  home::HomeLoop loop(std::move(launch), false);
  for (char32_t key : {U'd', U'f'}) loop.handle(tui::KeyEvent{tui::KeyCode::Char, key});
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(std::get<home::ChatGoGroup>(sent[0]).name, "office");
  EXPECT_TRUE(std::holds_alternative<home::ChatGoPublic>(sent[1]));
  EXPECT_EQ(loop.st.screen, home::HomeScreen::Groups);
  // The setting is written off the loop; both answers come back before the home goes.
  EXPECT_EQ(settings_back(loop, 2), 2u);
}

// The groups screen first, listing home, office and club; "d" sends the chosen
// group's chat command to `sent`.
struct ThreeGroupsHome {
  TempDir dir;
  boost::asio::io_context io;
  std::vector<home::ChatCommand> sent;
  std::unique_ptr<home::HomeLoop> loop;

  ThreeGroupsHome() {
    home::HomeLaunch launch;
    launch.start.screen = home::HomeScreen::Groups;
    launch.snapshot.set_up = true;
    launch.chat_command = [this](const home::ChatCommand& c) { sent.push_back(c); };
    auto view = std::make_unique<GroupsHomeView>(std::make_shared<GroupsFeed>(), dir.path(), launch.inbox,
                                                 io.get_executor());
    std::vector<home::GroupView> groups(3);
    groups[0].name = "home";
    groups[1].name = "office";
    groups[2].name = "club";
    view->take(groups, std::nullopt, false);
    launch.views[static_cast<std::size_t>(home::HomeScreen::Groups)] = std::move(view);
    loop = std::make_unique<home::HomeLoop>(std::move(launch), false);
  }
};

// The wheel moves the selected group one row at a time, within the list.
TEST(GroupsHomeScreen, TheWheelMovesTheSelectedGroup) {
  ThreeGroupsHome h;
  home::HomeLoop& loop = *h.loop;
  std::vector<home::ChatCommand>& sent = h.sent;
  using tui::MouseKind;
  const std::pair<std::vector<MouseKind>, std::string> cases[] = {
      {{MouseKind::ScrollDown}, "office"},
      {{MouseKind::ScrollDown, MouseKind::ScrollDown, MouseKind::ScrollDown}, "club"},
      {{MouseKind::ScrollUp}, "office"},
      {{MouseKind::ScrollUp, MouseKind::ScrollUp, MouseKind::ScrollUp}, "home"},
  };
  for (const auto& [wheel, chosen] : cases) {
    for (MouseKind kind : wheel) loop.handle(tui::MouseEvent{kind, tui::MouseButton::None, 5, 5});
    loop.handle(tui::KeyEvent{tui::KeyCode::Char, U'd'});
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(std::get<home::ChatGoGroup>(sent.back()).name, chosen);
  }
  EXPECT_EQ(loop.st.screen, home::HomeScreen::Groups);
  // The settings written off the loop come back before the test ends.
  (void)settings_back(loop, 4);
}

// Down and j, Up and k move the selected group; with Ctrl they are other keys, which leave the screen.
TEST(GroupsHomeScreen, ArrowsMoveTheSelectionAndCtrlArrowsLeave) {
  ThreeGroupsHome h;
  home::HomeLoop& loop = *h.loop;
  std::vector<home::ChatCommand>& sent = h.sent;
  using tui::KeyCode;
  const std::pair<std::vector<tui::KeyEvent>, std::string> cases[] = {
      {{{KeyCode::Down}}, "office"},
      {{{KeyCode::Char, U'j'}, {KeyCode::Down}}, "club"},
      {{{KeyCode::Up}}, "office"},
      {{{KeyCode::Char, U'k'}}, "home"},
  };
  for (const auto& [keys, chosen] : cases) {
    for (const tui::KeyEvent& k : keys) loop.handle(k);
    loop.handle(tui::KeyEvent{KeyCode::Char, U'd'});
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(std::get<home::ChatGoGroup>(sent.back()).name, chosen);
  }
  EXPECT_EQ(loop.st.screen, home::HomeScreen::Groups);
  loop.handle(tui::KeyEvent{KeyCode::Down, 0, 0, tui::kModCtrl});
  EXPECT_NE(loop.st.screen, home::HomeScreen::Groups);
  (void)settings_back(loop, 4);
}

// The groups screen set up as the first screen, and its feed attached to the
// launch (null when attaching failed).
std::shared_ptr<GroupsFeed> groups_screen_attached(Runtime& rt, home::HomeLaunch& launch,
                                                   const std::filesystem::path& home) {
  launch.start.screen = home::HomeScreen::Groups;
  launch.snapshot.set_up = true;
  auto attached = rt.block_on([&]() -> Task<Result<std::shared_ptr<GroupsFeed>>> {
    co_return co_await groups_home_attach(launch, home, rt.executor());
  }());
  if (!attached) return nullptr;
  return *attached;
}

// The groups screen shows this computer's groups from its first frame, before
// the refresher's first version has come through the inbox.
TEST(GroupsHomeScreen, HasTheGroupsFromItsFirstFrame) {
  TempDir dir;
  owner_home(dir.path());
  auto rt = std::move(*Runtime::create({2, 4}));
  home::HomeLaunch launch;
  std::shared_ptr<GroupsFeed> feed = groups_screen_attached(*rt, launch, dir.path());
  ASSERT_TRUE(feed);
  home::HomeLoop loop(std::move(launch), false);
  tui::Buffer buf(tui::Rect{0, 0, 100, 30});
  loop.launch.views[static_cast<std::size_t>(home::HomeScreen::Groups)]->draw(buf, loop, tui::Theme{}, 0);
  std::string screen;
  for (std::uint16_t y = 0; y < buf.area().height; ++y)
    for (std::uint16_t x = 0; x < buf.area().width; ++x) screen += buf.at(x, y)->symbol;
  EXPECT_NE(screen.find("home"), std::string::npos) << screen;
  (void)rt->block_on([&]() -> Task<Status> {
    co_await groups_home_detach(feed);
    co_return Status{};
  }());
  rt->shutdown();
}

// The refresher ends by itself at the first version that finds nobody to
// receive it: with the application's inbox gone, its task count falls to 0
// without the feed being told it's done.
TEST(GroupsHomeScreen, TheRefresherEndsWhenNobodyReceives) {
  TempDir dir;
  owner_home(dir.path());
  auto rt = std::move(*Runtime::create({2, 4}));
  home::HomeLaunch launch;
  std::shared_ptr<GroupsFeed> feed = groups_screen_attached(*rt, launch, dir.path());
  ASSERT_TRUE(feed);
  launch.views = {};
  launch.inbox.reset();
  const Status ended = rt->block_on([&]() -> Task<Status> {
    // The limit only keeps a broken build from hanging; the wait ends on the count.
    auto r = co_await with_timeout(feed->running.wait_until([](std::uint64_t n) { return n == 0; }),
                                   std::chrono::seconds(60));
    if (!r) co_return fail("the refresher went on with nobody receiving");
    co_return Status{};
  }());
  EXPECT_TRUE(ended) << ended.error().text();
  EXPECT_FALSE(feed->done.load()) << "it ended on its own, not because the application said so";
  (void)rt->block_on([&]() -> Task<Status> {
    co_await groups_home_detach(feed);
    co_return Status{};
  }());
  rt->shutdown();
}

// The refresher on a made-up clock while the screen wants the computers asked:
// each asking takes ASK_SECONDS, and the next comes 20 s after the last one
// ended, never sooner because the asking was slow; the feed ends at 70 s.
TEST(GroupsHomeScreen, AsksTheComputersAgainTwentySecondsAfterTheLastAskingEnded) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    int ask_seconds;
    std::vector<int> asked_at;  // seconds on the made-up clock
  } cases[] = {
      {0, {0, 20, 40, 60}},
      {15, {0, 35}},  // ends at 15 and 50; the one due at 70 finds the feed done
  };
  for (const Case& c : cases) {
    TempDir dir;
    owner_home(dir.path());
    auto rt = std::move(*Runtime::create({2, 4}));
    auto inbox = std::make_shared<home::HomeInbox>();
    auto feed = std::make_shared<GroupsFeed>();
    feed->wanted.store(true);
    auto clock = std::make_shared<Clock::time_point>(Clock::time_point{});
    auto seconds = [clock] {
      return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(*clock - Clock::time_point{}).count());
    };
    auto asked = std::make_shared<std::vector<int>>();
    GroupsRefreshHooks hooks;
    hooks.now = [clock] { return *clock; };
    hooks.sleep = [clock, feed](Clock::duration d) -> Task<Status> {
      *clock += d;
      if (*clock - Clock::time_point{} >= std::chrono::seconds(70)) feed->done.store(true);
      co_return Status{};
    };
    hooks.ask = [clock, asked, seconds, took = std::chrono::seconds(c.ask_seconds)](
                    GroveView view, fs::path, std::optional<net::NetEndpoint>) -> Task<Result<GroveView>> {
      asked->push_back(seconds());
      *clock += took;
      co_return view;
    };
    (void)rt->block_on([&]() -> Task<Status> {
      co_await groups_view_refresher(dir.path(), inbox, feed, false, hooks);
      co_return Status{};
    }());
    EXPECT_EQ(*asked, c.asked_at) << c.ask_seconds;
    rt->shutdown();
  }
}

TEST(GroveView, AsJson) {
  EXPECT_EQ(json::dump_compact(groups_json(GroveView{})), R"({"groves":[],"questions_go_to":null})");
  GroveView view = printed_view();
  view.default_group = "home";
  view.groups[0].members.push_back(view.groups[0].members[2]);
  view.groups[0].members[3].reach = Reach{};
  view.groups[0].members[3].label = "new";
  EXPECT_EQ(json::dump_compact(groups_json(view)),
            R"({"groves":[{"joined":[{"at_ms":1000,"fingerprint":"aabb ccdd","how":"the code","label":"laptop"}],)"
            R"("members":[{"fingerprint":"0102 0304","friend":null,"hidden":null,"label":"desk","models":[],"owner":true,"reach":"online","this_machine":true},)"
            R"({"fingerprint":"aabb ccdd","friend":"ana","hidden":null,"label":"laptop","models":["m","n"],"owner":false,"reach":"serving","this_machine":false},)"
            R"({"fingerprint":"eeff 0011","friend":null,"hidden":"not_listed","label":"den","models":[],"owner":false,"reach":"online","this_machine":false},)"
            R"({"fingerprint":"eeff 0011","friend":null,"hidden":null,"label":"new","models":[],"owner":false,"reach":"unknown","this_machine":false}],)"
            R"("name":"home","owner":true,"waiting":null}],"questions_go_to":"home"})");
}

}  // namespace
}  // namespace tovrin::app::groups
