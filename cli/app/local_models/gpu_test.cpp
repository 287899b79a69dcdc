// GPU probes over a folder laid out as a computer's root, with the nvidia-smi
// stand-in; the build chosen and why; the sandbox's needs; the log's offload.
#include "cli/app/local_models/gpu.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/run.hpp"

namespace tovrin::app::local_models {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// A computer's root in a temporary folder; nvidia-smi is the stand-in.
struct Root {
  TempDir dir;
  ScopedEnv env;
  std::vector<std::vector<std::string>> runs;
  GpuProbeSystem system() {
    GpuProbeSystem s = gpu_probe_system();
    s.root = dir.path();
    auto real = s.run;
    s.run = [this, real](const std::string& program, const std::vector<std::string>& args) {
      runs.push_back(args);
      (void)program;
      return real(std::string(TOVRIN_TESTING_DIR) + "/nvidia_smi_stand_in.sh", args);
    };
    return s;
  }
  void file(const std::string& rel) { dir.write(rel, ""); }
};

TEST(GpuDetect, NoDeviceFilesMeansNoGpuAndNothingRun) {
  Root root;
  GpuKind kind = gpu_detect(root.system());
  EXPECT_TRUE(root.runs.empty());
  EXPECT_EQ(gpu_words(kind), "no GPU tovrin can use");
  EngineChoice choice = gpu_engine_requirements(kind, EngineVariantChoice::automatic);
  EXPECT_EQ(choice.variant, EngineVariantChoice::cpu);
  EXPECT_EQ(host_memory_reason_line(choice), "no GPU tovrin can use: hosting uses tovrin' CPU engine");
}

TEST(GpuDetect, WslWithoutWindowsCudaAsksNothing) {
  Root root;
  root.file("dev/dxg");
  GpuKind kind = gpu_detect(root.system());
  EXPECT_TRUE(root.runs.empty());
  EXPECT_EQ(gpu_words(kind), "WSL2, with no NVIDIA GPU from Windows (no /usr/lib/wsl/lib/libcuda.so)");
}

TEST(GpuDetect, NvidiaRowsFromTheNewQueryThenTheOld) {
  Root root;
  root.file("dev/nvidia0");
  root.file("usr/lib/x86_64-linux-gnu/libcuda.so.1");
  root.env.set("NVIDIA_SMI_STAND_IN_NEW", "NVIDIA GeForce RTX 4090, 580.65.06, 8.9, 24564");
  GpuKind kind = gpu_detect(root.system());
  ASSERT_EQ(kind.nvidia_gpus.size(), 1u);
  EXPECT_TRUE(kind.libcuda_found);
  EngineChoice choice = gpu_engine_requirements(kind, EngineVariantChoice::automatic);
  EXPECT_EQ(host_memory_reason_line(choice),
            "an NVIDIA GeForce RTX 4090 (24 GB, driver 580.65.06): hosting uses tovrin' NVIDIA engine (CUDA 12)");
  EXPECT_EQ(gpu_library_folders(kind, choice.variant).environment,
            (std::vector<std::pair<std::string, std::string>>{{"QUELLAN_CUDA_GPU_ARCHES", "89"}}));

  Root old;
  old.file("dev/nvidiactl");
  old.env.set("NVIDIA_SMI_STAND_IN_NEW", std::nullopt);
  old.env.set("NVIDIA_SMI_STAND_IN_OLD", "Tesla T4, 560.1, 15360\nTesla T4, 560.1, 15360");
  GpuKind two = gpu_detect(old.system());
  EXPECT_EQ(old.runs.size(), 2u);
  EXPECT_EQ(gpu_words(two), "2 NVIDIA GPUs (Tesla T4, Tesla T4, 30 GB together, driver 560.1)");
  EngineChoice no_lib = gpu_engine_requirements(two, EngineVariantChoice::automatic);
  EXPECT_EQ(no_lib.variant, EngineVariantChoice::cpu);
  EXPECT_TRUE(no_lib.reason->starts_with("NVIDIA's CUDA library (libcuda.so.1) isn't in the system's library folders"));
}

TEST(CudaChoice, DriverAndCapabilityDecide) {
  auto gpu = [](std::string driver, std::optional<std::pair<std::uint32_t, std::uint32_t>> cap) {
    return NvidiaGpu{"g", std::move(driver), 1024, cap};
  };
  using V = EngineVariantChoice;
  auto variant = [](std::variant<V, std::string> c) { return std::get_if<V>(&c) ? std::optional(std::get<V>(c)) : std::nullopt; };
  auto reason = [](std::variant<V, std::string> c) { return std::get_if<std::string>(&c) ? std::get<std::string>(c) : ""; };
  EXPECT_EQ(variant(cuda_engine_choice({gpu("550.1", std::pair(8u, 9u))}, false)), V::cuda_12);
  EXPECT_NE(reason(cuda_engine_choice({gpu("520.1", std::pair(8u, 9u))}, false)).find("(525 or later)"), std::string::npos);
  const std::string wsl = reason(cuda_engine_choice({gpu("520.1", std::pair(8u, 9u))}, true));
  EXPECT_NE(wsl.find("(528 or later)"), std::string::npos);
  EXPECT_TRUE(wsl.ends_with(" on Windows, then host again")) << wsl;
  EXPECT_EQ(variant(cuda_engine_choice({gpu("580.0", std::pair(12u, 0u))}, false)), V::cuda_13);
  EXPECT_NE(reason(cuda_engine_choice({gpu("575.0", std::pair(12u, 0u))}, false)).find("(580 or later)"), std::string::npos);
  EXPECT_NE(reason(cuda_engine_choice({gpu("580.0", std::pair(5u, 2u))}, false)).find("capability, 5.2 (they run"),
            std::string::npos);
  EXPECT_NE(reason(cuda_engine_choice({gpu("600.0", std::nullopt)}, false)).find("(525 or later)"), std::string::npos);
  EXPECT_TRUE(reason(cuda_engine_choice({}, false)).starts_with("NVIDIA's driver didn't answer (nvidia-smi)"));

  GpuKind old_driver;
  old_driver.nvidia_device_files = true;
  old_driver.nvidia_gpus = {gpu("520.1", std::pair(8u, 9u))};
  EngineChoice asked = gpu_engine_requirements(old_driver, V::cuda);
  EXPECT_EQ(asked.variant, V::cuda_12);
  EXPECT_TRUE(asked.note->starts_with("as you asked, though NVIDIA's driver 520.1")) << *asked.note;
  EngineChoice thirteen = gpu_engine_requirements(GpuKind{}, V::cuda_13);
  EXPECT_EQ(thirteen.variant, V::cuda_13);
  EXPECT_EQ(thirteen.note, "as you asked");
}

TEST(GpuDetect, AmdTargetsAndTheRocmSearch) {
  Root root;
  root.file("dev/kfd");
  root.dir.write("sys/class/kfd/kfd/topology/nodes/0/properties", "cpu_cores_count 8\ngfx_target_version 0\n");
  root.dir.write("sys/class/kfd/kfd/topology/nodes/1/properties", "gfx_target_version 110000\n");
  root.dir.write("sys/class/kfd/kfd/topology/nodes/2/properties", "gfx_target_version 100306\n");
  for (std::string version : {"rocm-7.0.2", "rocm-7.1.0"})
    for (std::string lib : {"libamdhip64.so.7", "librocblas.so.5", "libhipblas.so.3"}) root.file("opt/" + version + "/lib/" + lib);
  root.file("opt/rocm/lib/libamdhip64.so.7");
  GpuKind kind = gpu_detect(root.system());
  EXPECT_EQ(kind.amd_gfx_targets, (std::vector<std::string>{"gfx1036", "gfx1100"}));
  EXPECT_EQ(kind.rocm_folder, fs::canonical(root.dir.path() / "opt" / "rocm-7.1.0"));
  EngineChoice choice = gpu_engine_requirements(kind, EngineVariantChoice::automatic);
  EXPECT_EQ(choice.variant, EngineVariantChoice::cpu);
  EXPECT_TRUE(choice.reason->starts_with("tovrin' AMD engine isn't built for gfx1036 (it runs")) << *choice.reason;
  EXPECT_EQ(amd_gpu_target_name("gfx_target_version 90010\n"), "gfx90a");
  // The first line whose number reads decides; the others are passed over.
  const std::pair<std::string, std::optional<std::string>> targets[] = {
      {"gfx_target_version x\ngfx_target_version 110000\n", "gfx1100"},
      {"gfx_target_version\r\ngfx_target_version +120001\r\n", "gfx1201"},
      {"gfx_target_version 0\ngfx_target_version 110000\n", std::nullopt},
      {"gfx_target_version 99999999999\n", std::nullopt},
      {"cpu_cores_count 8\n", std::nullopt},
  };
  for (const auto& [text, target] : targets) EXPECT_EQ(amd_gpu_target_name(text), target) << text;
}

// Which nvidia-smi runs: WSL's own when /dev/dxg is there, else the first
// program of PATH's absolute folders (a relative folder would run whatever the
// current folder holds), else ~/.nvidia-smi/bin/nvidia-smi, else WSL's own,
// else the bare name.
TEST(NvidiaSmiPath, WslsOwnThenThePathsProgramsThenTheBareName) {
  struct Case {
    const char* what;
    bool dxg, wsl_smi;
    std::string path;      // "rel" is relative, "abs" holds the program, "plain" a file that isn't one
    std::string expected;  // "abs", "wsl", "own" or the bare name
    bool own = false;      // the home folder holds .nvidia-smi/bin/nvidia-smi
  };
  const Case cases[] = {
      {"a relative folder of PATH is passed over", false, false, "rel:abs", "abs"},
      {"a file without the execute bit isn't the program", false, false, "plain:abs", "abs"},
      {"nothing on PATH: Windows' own", false, true, "plain", "wsl"},
      {"WSL's own first when /dev/dxg is there", true, true, "abs", "wsl"},
      {"nothing anywhere: the bare name", false, false, "rel:plain", "nvidia-smi"},
      {"nothing on PATH: the home folder's own before Windows'", false, true, "plain", "own", true},
      {"PATH's program before the home folder's own", false, false, "abs", "abs", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const char* folder : {"rel", "abs", "plain"}) {
      const fs::path program = dir.write(std::string(folder) + "/nvidia-smi", "#!/bin/sh\n");
      fs::permissions(program, std::string_view(folder) == "plain" ? fs::perms(0644) : fs::perms(0755));
    }
    if (c.dxg) dir.write("root/dev/dxg", "");
    if (c.wsl_smi) dir.write("root/usr/lib/wsl/lib/nvidia-smi", "");
    std::string path_value;
    for (size_t start = 0;;) {
      const size_t colon = c.path.find(':', start);
      const std::string entry = c.path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      if (!path_value.empty()) path_value += ":";
      path_value += entry == "rel" ? entry : (dir.path() / entry).string();
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    if (c.own) dir.write("home/.nvidia-smi/bin/nvidia-smi", "");
    ScopedEnv env;
    env.set("PATH", path_value);
    env.set("HOME", (dir.path() / "home").string());
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    GpuProbeSystem system;
    system.root = dir.path() / "root";
    const std::string got = nvidia_smi_path(system);
    fs::current_path(before);
    const std::string expected = c.expected == "abs"   ? (dir.path() / "abs" / "nvidia-smi").string()
                                 : c.expected == "wsl" ? (dir.path() / "root/usr/lib/wsl/lib/nvidia-smi").string()
                                 : c.expected == "own" ? (dir.path() / "home/.nvidia-smi/bin/nvidia-smi").string()
                                                       : c.expected;
    EXPECT_EQ(got, expected);
  }
}

TEST(NvidiaSmiLine, ThreeOrFourFields) {
  EXPECT_EQ(gpu_query_line_parse("A, 1.2, 8.6, 100"), (NvidiaGpu{"A", "1.2", 100, std::pair(8u, 6u)}));
  EXPECT_EQ(gpu_query_line_parse("A, 1.2, 100"), (NvidiaGpu{"A", "1.2", 100, std::nullopt}));
  EXPECT_EQ(gpu_query_line_parse("A, 1.2, [N/A], 100"), (NvidiaGpu{"A", "1.2", 100, std::nullopt}));
  EXPECT_EQ(gpu_query_line_parse("A, 1.2, [N/A]"), std::nullopt);
  EXPECT_EQ(gpu_query_line_parse("A, 1.2"), std::nullopt);
  // The words shown on screen lose the control characters a driver might print.
  EXPECT_EQ(gpu_query_line_parse("RTX\x1b[2J 4090\x07, 580\xc2\x9b.65, 8.9, 24564"),
            (NvidiaGpu{"RTX[2J 4090", "580.65", 24564, std::pair(8u, 9u)}));
  EXPECT_EQ(gpu_query_line_parse("A, 1.2, +100"), (NvidiaGpu{"A", "1.2", 100, std::nullopt}));
  EXPECT_EQ(gpu_query_line_parse("A, 1.2, 100 MiB"), std::nullopt);
}

TEST(EngineOffload, TheLastLoadDecides) {
  const std::string log =
      "using device CUDA0 (RTX A) - 1000 MiB free\n"
      "load_tensors: offloaded 10/33 layers to GPU\n"
      "using device CUDA1 (RTX B) (0000:01:00.0) - 2000 MiB free\n"
      "using device CUDA1 (RTX B) (0000:01:00.0) - 2000 MiB free\n"
      "load_tensors: offloaded 33/33 layers to GPU\n";
  EXPECT_EQ(engine_gpu_offload_words(log), "the model is on the GPU: CUDA1 (RTX B), 33 of 33 layers");
  EXPECT_EQ(engine_gpu_offload_words("load_tensors: offloaded 0/33 layers to GPU\n"),
            "the model is on the CPU: none of its 33 layers is on a GPU");
  EXPECT_EQ(engine_gpu_offload_words("nothing here\n"), std::nullopt);
  // The counts end at the first blank, a tab as well as a space.
  EXPECT_EQ(engine_gpu_offload_words("load_tensors: offloaded 20/33\tlayers to GPU\n"),
            "the model is on the GPU: 20 of 33 layers");
  // The device's label is the engine's text: its controls don't reach the terminal.
  EXPECT_EQ(engine_gpu_offload_words("using device CUDA0 (\x1b]0;x\x07RTX\xc2\x9b A) - 1 MiB free\n"
                                     "load_tensors: offloaded 1/2 layers to GPU\n"),
            "the model is on the GPU: CUDA0 (]0;xRTX A), 1 of 2 layers");
}

}  // namespace
}  // namespace tovrin::app::local_models
