// Provider words, key lookup, the key store on disk and the key's shape.
#include "cli/app/places/providers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "cli/app/places/key_store.hpp"
#include "cli/app/places/provider_keys.hpp"
#include "testing/run.hpp"

namespace tovrin::places {
namespace {

using tovrin::testing::TempDir;

// Sets environment variables for one test and puts them back after it.
class EnvGuard {
 public:
  ~EnvGuard() {
    for (auto& [name, old] : saved_) {
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(Providers, NamesAndWords) {
  EXPECT_EQ(provider_from_name("  OpenRouter \t")->id, "openrouter");
  EXPECT_EQ(provider_from_name("OPENAI")->id, "openai");
  for (std::string_view none : {"gemini", "claude", "grok", "", "open ai", "openai/"}) EXPECT_EQ(provider_from_name(none), nullptr) << none;
  EXPECT_EQ(provider_display_name("openai"), "OpenAI");
  EXPECT_EQ(provider_display_name("OpenAI"), "OpenAI");
  EXPECT_EQ(provider_display_name("xai"), "xAI");
  EXPECT_EQ(provider_ids_words(), "anthropic, openai, google, openrouter, deepseek, groq, mistral or xai");
  EXPECT_EQ(provider_table().size(), 8u);

  auto split = provider_model_from_text("OpenAI/gpt-6/mini ");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->first->id, "openai");
  EXPECT_EQ(split->second, "gpt-6/mini");
  EXPECT_FALSE(provider_model_from_text("openai/  "));
  EXPECT_FALSE(provider_model_from_text("openai"));
  EXPECT_FALSE(provider_model_from_text("gemini/flash"));
}

TEST(Providers, BaseAddressAndSentWords) {
  EnvGuard env;
  ProviderId anthropic = provider_from_name("anthropic");
  env.set("ANTHROPIC_BASE_URL", "http://127.0.0.1:9/v1//");
  EXPECT_EQ(provider_base_address(anthropic), "http://127.0.0.1:9/v1");
  EXPECT_EQ(provider_sent_words(anthropic),
            "sent to the address ANTHROPIC_BASE_URL names (http://127.0.0.1:9/v1), under your Anthropic key");
  for (std::string ignored : {"ftp://127.0.0.1/v1", "http:/", "https:"}) {
    env.set("ANTHROPIC_BASE_URL", ignored);
    EXPECT_EQ(provider_base_address(anthropic), anthropic->api_base) << ignored;
    EXPECT_EQ(provider_sent_words(anthropic), "sent to Anthropic, under your key") << ignored;
  }
}

TEST(Providers, KeysFromVariablesThenTheStore) {
  EnvGuard env;
  TempDir home;
  FileKeyStore store(home.path());
  ProviderId google = provider_from_name("google");
  env.set("GEMINI_API_KEY", "   ");
  env.set("GOOGLE_API_KEY", " g-key-123 ");
  env.set("GOOGLE_GENERATIVE_AI_API_KEY", std::nullopt);
  auto found = provider_key_find(google, store);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->key, "g-key-123");
  EXPECT_EQ(found->from_env, "GOOGLE_API_KEY");

  ProviderId mistral = provider_from_name("mistral");
  env.set("MISTRAL_API_KEY", std::nullopt);
  EXPECT_FALSE(provider_key_find(mistral, store));
  ASSERT_TRUE(store.write("mistral", "m-kept-key"));
  found = provider_key_find(mistral, store);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->key, "m-kept-key");
  EXPECT_FALSE(found->from_env);

  env.set("ANTHROPIC_API_KEY", std::nullopt);
  env.set("GEMINI_API_KEY", std::nullopt);
  env.set("GOOGLE_API_KEY", std::nullopt);
  EXPECT_EQ(provider_place_key("anthropic", store).error().text(),
            "there's no Anthropic key here: tovrin code connect anthropic keeps one, or set ANTHROPIC_API_KEY");
  EXPECT_EQ(provider_place_key("google", store).error().text(),
            "there's no Google key here: tovrin code connect google keeps one, or set GEMINI_API_KEY");
  EXPECT_EQ(provider_place_key("gemini", store).error().text(),
            "tovrin code knows no provider gemini: anthropic, openai, google, openrouter, deepseek, groq, mistral or xai");
}

TEST(KeyStore, WritesPrivateFilesAndRemoves) {
  TempDir home;
  FileKeyStore store(home.path());
  EXPECT_EQ(store.remove("openai").value(), false);  // never kept: no error
  EXPECT_FALSE(store.read("openai"));
  // A leftover from a write that broke off is cleared, never read as the key.
  std::filesystem::create_directories(store.folder());
  home.write("keys/.openai.new", "half");
  ASSERT_TRUE(store.write("openai", "sk-first-key"));
  ASSERT_TRUE(store.write("openai", "sk-second-key"));
  EXPECT_EQ(store.read("openai"), "sk-second-key");
  EXPECT_EQ(mode_of(store.folder()), 0700u);
  EXPECT_EQ(mode_of(store.folder() / "openai"), 0600u);
  EXPECT_FALSE(std::filesystem::exists(store.folder() / ".openai.new"));
  home.write("keys/groq", " \n\t");
  EXPECT_FALSE(store.read("groq"));  // only white space is no key
  EXPECT_EQ(store.remove("openai").value(), true);
  EXPECT_FALSE(store.read("openai"));
}

TEST(KeyShape, RefusedBeforeAnyRequest) {
  const std::string shape = "that doesn't look like an API key: one line, no spaces";
  EXPECT_EQ(provider_key_shape_check(""), "no key was given");
  EXPECT_EQ(provider_key_shape_check("1234567"), shape);
  EXPECT_EQ(provider_key_shape_check("sk-abc def"), shape);
  EXPECT_EQ(provider_key_shape_check("sk-abc\ndef"), shape);
  EXPECT_EQ(provider_key_shape_check("sk-abc\u00a0def"), shape);
  EXPECT_EQ(provider_key_shape_check("sk-abc\u0085def"), shape);
  EXPECT_EQ(provider_key_shape_check(std::string(400, 'k')), std::nullopt);
  EXPECT_EQ(provider_key_shape_check(std::string(401, 'k')), shape);
  EXPECT_EQ(provider_key_shape_check("12345678"), std::nullopt);
}

TEST(KeyCheck, AddressPerDialect) {
  ProviderId anthropic = provider_from_name("anthropic");
  ProviderId openai = provider_from_name("openai");
  EXPECT_EQ(provider_check_address(anthropic, "http://h/v1/"), "http://h/v1/models");
  EXPECT_EQ(provider_check_address(anthropic, "http://h"), "http://h/v1/models");
  EXPECT_EQ(provider_check_address(openai, "http://h/api"), "http://h/api/models");
  EXPECT_EQ(provider_check_address(openai, "http://h/v1"), "http://h/v1/models");
}

}  // namespace
}  // namespace tovrin::places
