/*
 * Checks how submitted Python text is unwrapped, run, and run again after its missing modules have
 * been installed. The first tests call the text helpers directly: module names are picked out of
 * error output, mapped to pip packages and put through an allow rule. The fixture then joins these
 * steps through the harness command python_job, with one virtual environment and hand-made wheels
 * so that pip needs no index. Installed modules stay in that environment from test to test, so a
 * test that expects an install needs a module name no other test installs.
 */
#include "bridge/python_job.hpp"

#include <gtest/gtest.h>

#include "client/tests/support/harness.hpp"
#include "tests/fixtures/command_output.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::client::bridge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qyx::testing::TempDir;
using qyx::testing::write_text;

// Only the wrapping is removed. In the third case the outer double quotes go, but the escaped
// inner ones keep their backslashes, so the result is not unescaped as a shell would do it.
TEST(PythonJob, CodeIsFreedOfFencesAndCommandLines) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"```python\r\nprint(1)\r\n```", "print(1)"},
      {"```py\nprint(2)\n```\n", "print(2)"},
      {"  python -c \"print(\\\"x\\\")\"  ", "print(\\\"x\\\")"},
      {"python -c 'print(3)'", "print(3)"},
      {"print('a')", "print('a')"},
      {"Python -c x", "Python -c x"},  // only the lower-case prefix
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_python_code(c.in), c.want) << c.in;
}

TEST(PythonJob, MissingModulesAndTheirPackages) {
  // Names come out in order of first appearance and without repeats: yaml is reported twice but
  // listed once. Single quotes, double quotes and the unquoted form after a colon are all
  // recognised, and dotted names stay whole.
  EXPECT_EQ(missing_python_modules("Traceback\nModuleNotFoundError: No module named 'yaml'\r\n"
                                   "ImportError: No module named \"PIL.Image\"\nNo module named 'yaml'\n"
                                   "No module named: cv2\nno match\n"),
            (std::vector<std::string>{"yaml", "PIL.Image", "cv2"}));
  // The lookup uses the part before the first dot, so PIL.Image finds Pillow. A module without an
  // entry, such as Foo.bar, falls back to that first part with its case kept.
  EXPECT_EQ(pip_package_for_module("yaml"), "PyYAML");
  EXPECT_EQ(pip_package_for_module("PIL.Image"), "Pillow");
  EXPECT_EQ(pip_package_for_module("Foo.bar"), "Foo");
  EXPECT_EQ(pip_package_for_module("sklearn.linear_model"), "scikit-learn");
  // The package name becomes a Python string literal, so a quote inside it has to be escaped or it
  // would end the literal early.
  EXPECT_EQ(pip_install_program("a\"b"),
            "import subprocess, sys\nsys.exit(subprocess.run([sys.executable, '-m', 'pip', 'install', "
            "'--disable-pip-version-check', \"a\\\"b\"], check=False).returncode)");
}

TEST(PythonJob, OnlyPlainNamesOfTheTableOrWithAutoInstallReachPip) {
  qyx::testing::ScopedEnvs env;
  env.unset("QYX_PY_AUTOINSTALL");
  EXPECT_TRUE(may_install_package("PyYAML"));
  EXPECT_FALSE(may_install_package("qyxdemo"));
  env.set("QYX_PY_AUTOINSTALL", "1");
  EXPECT_TRUE(may_install_package("qyxdemo"));
  // Auto-install is still on here, so these are refused for their form alone. A leading dash, for
  // example, would make pip read the name as an option.
  for (const char* bad : {"-e x", "--index-url=http://x", "a b", "", ".x", "x;y"}) EXPECT_FALSE(may_install_package(bad)) << bad;
}

// One venv with offline pip for the suite, and wheels the tests make by hand.
class PythonInstalls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    fs::create_directories(*dir_ / "wheels");
    // Writes the smallest wheels pip will take: one package file and the dist-info metadata.
    // RECORD leaves hashes and sizes empty, and it adds its own line by hand because it is not yet
    // in files when the list is built.
    write_text(*dir_ / "mk.py", R"(import sys, zipfile, os
out = sys.argv[1]
for name in sys.argv[2:]:
    dist = f"{name}-1.0.dist-info"
    files = {f"{name}/__init__.py": "VALUE = 1\n",
             f"{dist}/METADATA": f"Metadata-Version: 2.1\nName: {name}\nVersion: 1.0\n",
             f"{dist}/WHEEL": "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n"}
    files[f"{dist}/RECORD"] = "".join(f"{p},,\n" for p in files) + f"{dist}/RECORD,,\n"
    with zipfile.ZipFile(os.path.join(out, f"{name}-1.0-py3-none-any.whl"), "w") as z:
        for p, t in files.items():
            z.writestr(p, t)
print("ok")
)");
    const std::string d = dir_->path().string();
    // The commands are chained with &&, so the expected text appears only if both the wheels and
    // the environment were made.
    made_ = qyx::testing::command_output("python3 " + d + "/mk.py " + d + "/wheels qyxdemo qyxa qyxb qyxc && python3 -m venv " +
                                         d + "/venv && echo venv") == "ok\nvenv";
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(made_) << "python3 -m venv with pip is needed (python3-venv)"; }

  // pip reads its options from the PIP_ variables, which confine it to the wheels folder. With
  // autoinstall false, QYX_PY_AUTOINSTALL is passed without a value.
  static json job(const json& input, bool autoinstall = true) {
    auto r = client::testing::run_harness(
        "python_job", input,
        {{"QYX_PYTHON", (*dir_ / "venv/bin/python").string()},
         {"PIP_NO_INDEX", "1"},
         {"PIP_FIND_LINKS", (*dir_ / "wheels").string()},
         {"PIP_DISABLE_PIP_VERSION_CHECK", "1"},
         {"QYX_PY_AUTOINSTALL", autoinstall ? std::optional<std::string>("1") : std::nullopt}},
        std::chrono::seconds(240));
    // The harness must exit with 0 even when the submitted code fails; that failure is reported
    // inside the answer.
    EXPECT_EQ(r.exit, 0) << r.err;
    return r.answer;
  }

  static TempDir* dir_;
  static bool made_;
};
TempDir* PythonInstalls::dir_ = nullptr;
bool PythonInstalls::made_ = false;

TEST_F(PythonInstalls, AMissingModuleIsInstalledAndTheCodeRunsAgain) {
  auto r = job({{"cmd", "```python\nimport qyxdemo\nprint(qyxdemo.VALUE)\n```"}});
  EXPECT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["stdout"], "1\n");
  EXPECT_EQ(r["auto_installed"], json({"qyxdemo"}));
  EXPECT_EQ(r["long_work"], true);
  EXPECT_FALSE(r.contains("auto_install_failed"));
}

TEST_F(PythonInstalls, TwoInstallsAPassTheThirdInTheNext) {
  // The script names all its missing modules at once. The first run reports three and two are
  // installed, the second reports only qyxc, and the third finds nothing missing and exits with 0.
  const char* code = R"(import sys, importlib.util
missing = [m for m in ("qyxa", "qyxb", "qyxc") if importlib.util.find_spec(m) is None]
for m in missing:
    print(f"ModuleNotFoundError: No module named '{m}'", file=sys.stderr)
sys.exit(1 if missing else 0))";
  auto r = job({{"cmd", code}});
  EXPECT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["auto_installed"], json({"qyxa", "qyxb", "qyxc"}));
}

TEST_F(PythonInstalls, FailedAndRefusedInstallsAreReportedApart) {
  auto failed = job({{"cmd", "import qyxnothere"}});
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["auto_install_failed"], json({"qyxnothere", "qyxnothere", "qyxnothere"}));  // once a pass
  EXPECT_FALSE(failed.contains("auto_installed"));
  EXPECT_EQ(failed["long_work"], true);

  // The name is refused for its form before pip runs, so neither long_work nor auto_install_failed
  // may appear.
  auto skipped = job({{"cmd", "import sys; print(\"No module named '-e x'\", file=sys.stderr); sys.exit(1)"}});
  EXPECT_EQ(skipped["auto_install_skipped"], json({"-e x"}));
  EXPECT_FALSE(skipped.contains("long_work"));
  EXPECT_FALSE(skipped.contains("auto_install_failed"));

  auto off = job({{"cmd", "import qyxdemo_other"}}, false);  // not in the table, auto-install off
  EXPECT_EQ(off["auto_install_skipped"], json({"qyxdemo_other"}));
}

TEST_F(PythonInstalls, OneRunWithoutMissingModules) {
  // A syntax error names no missing module, so it is not retried. Failure and success give the
  // same nine keys; an added install key would change the count.
  for (const char* code : {"print(", "print(5)"}) {
    auto r = job({{"cmd", code}});
    EXPECT_EQ(r.size(), 9u) << r;
  }
  EXPECT_EQ(job({{"cmd", "python -c \"print(2)\""}})["stdout"], "2\n");
}

}  // namespace
}  // namespace qyx::client::bridge
