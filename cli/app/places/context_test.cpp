// The places context of a session: what it reads at its start, and that two
// starts share nothing.
#include "cli/app/places/context.hpp"

#include <gtest/gtest.h>

#include "testing/run.hpp"

namespace tovrin::places {
namespace {

using tovrin::testing::ScopedEnv;
using tovrin::testing::TempDir;

TEST(PlacesContext, ReadsItsStartingFactsAndWritesNothing) {
  TempDir home;
  TempDir user;
  ScopedEnv env;
  env.set("HOME", user.path().string());
  for (const char* name : {"OLLAMA_HOST", "OLLAMA_MODELS", "HF_HUB_CACHE", "HF_HOME"}) env.set(name, std::nullopt);

  auto context = places_context_new(home.path(), app::RelayMode::Off, true, 2'500'000, "anna-laptop code");
  EXPECT_EQ(context->home, home.path());
  EXPECT_EQ(context->device_label, "anna-laptop code");
  EXPECT_EQ(context->ollama_address, "http://127.0.0.1:11434/v1");
  EXPECT_EQ(context->lm_studio_address, "http://127.0.0.1:1234/v1");
  EXPECT_EQ(context->local_roots.home, home.path());
  EXPECT_EQ(context->provider_keys.folder(), home.path() / "keys");
  EXPECT_FALSE(context->catalog.source) << "no catalog file: the built-in copy";
  EXPECT_FALSE(context->catalog.providers.empty());
  EXPECT_EQ(context->daily_limit_micro_credits, 2'500'000u);
  EXPECT_EQ(context->relays, app::RelayMode::Off);
  EXPECT_TRUE(context->scrub);
  EXPECT_TRUE(context->made().empty());
  EXPECT_TRUE(std::filesystem::is_empty(home.path())) << "building the context writes nothing";

  env.set("OLLAMA_HOST", "lab:9000");
  auto second = places_context_new(home.path(), app::RelayMode::Tovrin, false, 0, "x code");
  EXPECT_EQ(second->ollama_address, "http://lab:9000/v1");
  EXPECT_EQ(context->ollama_address, "http://127.0.0.1:11434/v1") << "the first context keeps its own facts";
  second->add_made(nullptr);
  EXPECT_EQ(second->made().size(), 1u);
  EXPECT_TRUE(context->made().empty());
}

}  // namespace
}  // namespace tovrin::places
