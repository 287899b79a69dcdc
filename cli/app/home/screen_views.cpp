// The home, credits, public network and account views.
#include "cli/app/home/screen_views.hpp"

#include "cli/app/home/home_screen.hpp"
#include "cli/app/home/public_screen.hpp"

namespace tovrin::app::home {
namespace {

class HomeView final : public HomeScreenView {
 public:
  void draw(tui::Buffer& buf, HomeApp& app, const tui::Theme& theme, std::uint64_t frame) override {
    draw_home_screen(buf, app.snapshot(), app.home_typed(), app.home_notice(), theme, frame);
  }
  bool animated(const HomeApp& app) const override { return app.motion() && app.snapshot().mood == 0; }
};

class CreditsView final : public HomeScreenView {
 public:
  explicit CreditsView(LedgerCheckCall check) : check_(std::move(check)) {}
  void draw(tui::Buffer& buf, HomeApp& app, const tui::Theme& theme, std::uint64_t) override {
    draw_credits_screen(buf, app.snapshot(), state_, theme);
  }
  void key(HomeApp& app, const tui::KeyEvent& key) override {
    const CreditsKeyResult result = credits_screen_key(state_, key);
    switch (result.action) {
      case CreditsKeyAction::stay: break;
      case CreditsKeyAction::check:
        if (check_) check_(result.index);
        break;
      case CreditsKeyAction::leave: app.go_back(); break;
      case CreditsKeyAction::quit: app.end(HomeOutcome{}); break;
    }
    app.redraw();
  }
  void scroll(HomeApp& app, int amount) override {
    credits_screen_scroll(state_, amount);
    app.redraw();
  }
  void snapshot_changed(HomeApp& app) override { credits_screen_take(state_, app.snapshot()); }
  void done(CreditsMessage message) { state_.message = std::move(message); }

 private:
  LedgerCheckCall check_;
  CreditsScreenState state_;
};

class PublicView final : public HomeScreenView {
 public:
  void draw(tui::Buffer& buf, HomeApp& app, const tui::Theme& theme, std::uint64_t) override {
    draw_public_screen(buf, app.snapshot().forest, app.snapshot().now_s, theme, app.snapshot().central_asked);
  }
};

class AccountView final : public HomeScreenView {
 public:
  void draw(tui::Buffer& buf, HomeApp& app, const tui::Theme& theme, std::uint64_t) override {
    draw_account_screen(buf, app.snapshot(), theme);
  }
};

}  // namespace

std::unique_ptr<HomeScreenView> home_view() { return std::make_unique<HomeView>(); }
std::unique_ptr<HomeScreenView> credits_view(LedgerCheckCall check) { return std::make_unique<CreditsView>(std::move(check)); }
std::unique_ptr<HomeScreenView> public_view() { return std::make_unique<PublicView>(); }
std::unique_ptr<HomeScreenView> account_view() { return std::make_unique<AccountView>(); }

void credits_check_done(HomeApp& app, CreditsMessage message) {
  if (auto* view = dynamic_cast<CreditsView*>(app.view(HomeScreen::Credits))) view->done(std::move(message));
  app.redraw();
}

}  // namespace tovrin::app::home
