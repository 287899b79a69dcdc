// The fixed list of secret places, common first, then the computer kind's own.
#include "cli/agent/sandbox/secret_places.hpp"

namespace tovrin::agent {

SecretPlaces secret_home_folders(const std::filesystem::path& home, bool linux_kind) {
  static constexpr const char* kCommon[] = {".ssh",   ".aws",       ".gnupg",     ".tovrin", ".config/gcloud",
                                            ".azure", ".kube",      ".docker",    ".config/gh",
                                            ".lmstudio/credentials"};
  static constexpr const char* kLinux[] = {".local/share/keyrings", ".password-store",      ".mozilla",
                                           ".config/google-chrome", ".config/google-chrome-beta",
                                           ".config/google-chrome-unstable", ".config/chromium",
                                           ".config/BraveSoftware", ".config/microsoft-edge",
                                           ".config/vivaldi",       ".config/opera"};
  static constexpr const char* kMac[] = {"Library/Keychains",
                                         "Library/Cookies",
                                         "Library/Safari",
                                         "Library/Application Support/Google/Chrome",
                                         "Library/Application Support/Google/Chrome Beta",
                                         "Library/Application Support/Google/Chrome Dev",
                                         "Library/Application Support/Google/Chrome Canary",
                                         "Library/Application Support/Firefox",
                                         "Library/Application Support/BraveSoftware",
                                         "Library/Application Support/Microsoft Edge",
                                         "Library/Application Support/Arc",
                                         "Library/Application Support/Chromium",
                                         "Library/Application Support/Vivaldi",
                                         "Library/Application Support/com.operasoftware.Opera"};
  static constexpr const char* kFiles[] = {".netrc",           ".git-credentials",        ".npmrc",
                                           ".pypirc",          ".codex/auth.json",        ".claude/.credentials.json",
                                           ".config/git/credentials", ".vault-token"};
  SecretPlaces out;
  for (const char* f : kCommon) out.folders.push_back(home / f);
  if (linux_kind)
    for (const char* f : kLinux) out.folders.push_back(home / f);
  else
    for (const char* f : kMac) out.folders.push_back(home / f);
  for (const char* f : kFiles) out.files.push_back(home / f);
  return out;
}

}  // namespace tovrin::agent
