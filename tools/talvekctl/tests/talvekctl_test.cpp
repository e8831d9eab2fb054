// talvekctl run as a child process, as an engineer runs it: ad hoc reads and writes against the
// PLC simulator and the Modbus peer, a project run stopped by SIGTERM, and the refusals.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/modbus_peer.h"
#include "common/testing/mosquitto_broker.h"
#include "common/testing/run_program.h"
#include "common/testing/test_support.h"
#include "platform/com.h"
#include "platform/registry.h"
#include "tools/demo/demo_project.h"
#include "tools/ppisim/ppi_simulator.h"
#include "tools/talvekctl/mqtt_topics.h"

extern char** environ;

namespace {

using testing_support::ModbusPeer;
using testing_support::RunProgram;
using testing_support::RunResult;

std::string Ctl() {
  return (testing_support::BinDir() / "talvekctl").string();
}

class TalvekctlTest : public ::testing::Test {
 protected:
  TalvekctlTest()
      : configEnv_("TALVEK_CONFIG_DIR", config_.str()),
        runtimeEnv_("TALVEK_RUNTIME_DIR", runtime_.str()),
        langEnv_("LANG", "C.UTF-8") {}

  void SetUp() override {
    for (const char* module : {"libOstrel.so", "libZireviVer.so", "libKestavo.so"}) {
      const RunResult reg = testing_support::RegisterBuiltModule(module);
      ASSERT_EQ(reg.exitCode, 0) << reg.output;
    }
    platform::Registry::Instance().Reload();
    ASSERT_TRUE(sim_.Start()) << sim_.LastError();
    Set("V100", ppisim::ValueType::kInt, "1234");
    Set("V10", ppisim::ValueType::kFloat, "2.5");
  }
  void TearDown() override { platform::Registry::Instance().Reload(); }

  void Set(const char* where, ppisim::ValueType type, const char* text) {
    ppisim::Location location;
    ASSERT_TRUE(ppisim::ParseLocation(where, &location)) << where;
    std::string error;
    ASSERT_TRUE(sim_.SetValue(location, type, text, &error, 2)) << error;
  }

  RunResult Ppi(const std::string& command, std::vector<std::string> registers,
                std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {
        Ctl(),    command, "--driver",  "ppi", "--line", sim_.SlavePath(),
        "--baud", "9600",  "--station", "2"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), registers.begin(), registers.end());
    return RunProgram(args);
  }

  testing_support::TempDir config_;
  testing_support::TempDir runtime_;
  testing_support::ScopedEnv configEnv_;
  testing_support::ScopedEnv runtimeEnv_;
  testing_support::ScopedEnv langEnv_;
  ppisim::PpiSimulator sim_;
};

TEST_F(TalvekctlTest, PpiReadPrintsOneJsonObjectPerRegisterAndWritesReadBack) {
  RunResult r = Ppi("read", {"VW100:int16", "VD10:float"}, {"--json"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("{\"register\":\"VW100:int16\",\"value\":1234,\"raw\":1234,"
                          "\"quality\":192,\"error\":null,\"time\":\"20"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("{\"register\":\"VD10:float\",\"value\":2.5,"), std::string::npos)
      << r.output;

  r = Ppi("write", {"VW100:int16=-77", "VD10:float=3.25"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  r = Ppi("read", {"VW100:int16", "VD10:float"}, {"--csv", "--count", "2", "--interval", "10"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output.rfind("register,value,raw,quality,error,time\n", 0), 0u) << r.output;
  EXPECT_NE(r.output.find("VW100:int16,-77,-77,192,,"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("VD10:float,3.25,"), std::string::npos) << r.output;
}

TEST_F(TalvekctlTest, RefusedRegistersAndValuesExitWithTwoAndTheReason) {
  // The PPI driver's own text for a width that does not fit the type.
  RunResult r = Ppi("read", {"VW100:int16", "VD10:int16"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.output.find("VD10:int16: 地址所指的宽度"), std::string::npos) << r.output;
  r = Ppi("write", {"VW100:int16=40000"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.output.find("-32768 .. 32767"), std::string::npos) << r.output;
  r = Ppi("read", {"VW100"});
  EXPECT_EQ(r.exitCode, 2) << r.output;
  r = Ppi("read", {"VW100:int16"}, {"--bogus"});
  EXPECT_EQ(r.exitCode, 2) << r.output;
  // A station that does not answer is a failed device, not bad input.
  r = RunProgram({Ctl(), "read", "--driver", "ppi", "--line", sim_.SlavePath(), "--station", "9",
                  "--timeout", "100", "VW100:int16"});
  EXPECT_EQ(r.exitCode, 1) << r.output;
}

TEST_F(TalvekctlTest, ModbusTcpWriteThenReadAndAReadOnlyAreaRefused) {
  std::string why;
  ASSERT_TRUE(ModbusPeer::CanRun(&why)) << why;
  ModbusPeer peer;
  ASSERT_TRUE(peer.StartTcp({1})) << peer.Error();
  const std::string line = "127.0.0.1:" + std::to_string(peer.Port());
  const std::vector<std::string> head = {Ctl(), "",          "--driver", "modbus-tcp", "--line",
                                         line,  "--station", "1",        "--json"};
  auto run = [&](const char* command, std::vector<std::string> registers) {
    std::vector<std::string> args = head;
    args[1] = command;
    args.insert(args.end(), registers.begin(), registers.end());
    return RunProgram(args);
  };
  RunResult r = run("write", {"4X1:uint16=4321", "4X5L:float=1.5"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  r = run("read", {"4X1:uint16", "4X5L:float"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("\"register\":\"4X1:uint16\",\"value\":4321,"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("\"register\":\"4X5L:float\",\"value\":1.5,"), std::string::npos)
      << r.output;
  r = run("write", {"3X1:int16=5"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.output.find("3X1:int16: 该寄存器区只读"), std::string::npos) << r.output;
}

TEST_F(TalvekctlTest, ModbusRtuAndAsciiWriteThenReadOverASerialLine) {
  std::string why;
  ASSERT_TRUE(ModbusPeer::CanRun(&why)) << why;
  for (const auto framing :
       {testing_support::SerialFraming::kRtu, testing_support::SerialFraming::kAscii}) {
    const std::string driver =
        framing == testing_support::SerialFraming::kRtu ? "modbus-rtu" : "modbus-ascii";
    SCOPED_TRACE(driver);
    testing_support::PtyPair pty;
    ASSERT_TRUE(pty.Start()) << pty.Error();
    ModbusPeer peer;
    ASSERT_TRUE(peer.StartSerial(framing, pty.PeerEnd(), 9600, {3})) << peer.Error();
    auto run = [&](const char* command, const char* reg) {
      return RunProgram({Ctl(), command, "--driver", driver, "--line", pty.DriverEnd(), "--baud",
                         "9600", "--station", "3", "--json", reg});
    };
    RunResult r = run("write", "4X2:int16=-1234");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    r = run("read", "4X2:int16");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("\"register\":\"4X2:int16\",\"value\":-1234,"), std::string::npos)
        << r.output;
  }
}

TEST_F(TalvekctlTest, S7OverTcpReadsAndWritesDataBlocksAndMemoryAndRefusesABadCpu) {
  ppisim::Options options;
  options.tcp.port = 0;
  options.dataBlocks = {{3, 256}};
  ppisim::PpiSimulator plc(options);
  ASSERT_TRUE(plc.Start()) << plc.LastError();
  const std::string line = "127.0.0.1:" + std::to_string(plc.TcpPort());
  auto run = [&](const char* command, std::vector<std::string> rest) {
    std::vector<std::string> args = {Ctl(),    command, "--driver", "s7-tcp",
                                     "--line", line,    "--json"};
    args.insert(args.end(), rest.begin(), rest.end());
    return RunProgram(args);
  };
  RunResult r =
      run("write", {"--rack", "0", "--slot", "1", "DB3.DBW100:int16=-321", "MW10:uint16=65000"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  r = run("read", {"--rack", "0", "--slot", "1", "DB3.DBW100:int16", "MW10:uint16"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("\"register\":\"DB3.DBW100:int16\",\"value\":-321,"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("\"register\":\"MW10:uint16\",\"value\":65000,"), std::string::npos)
      << r.output;
  // A CPU slot the PLC does not have: its connection is refused, a failed device.
  r = run("read", {"--slot", "9", "DB3.DBW100:int16"});
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_NE(r.output.find("TSAP 不被接受"), std::string::npos) << r.output;
  // A rack the family's rule does not allow is refused when connecting, with the driver's text;
  // a block that is not one is bad input.
  r = run("read", {"--family", "1200", "--rack", "1", "DB3.DBW100:int16"});
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_NE(r.output.find("机架号或槽号不符合该型号的规则"), std::string::npos) << r.output;
  r = run("read", {"DB0.DBW100:int16"});
  EXPECT_EQ(r.exitCode, 2) << r.output;
}

// The demo project on the simulator (Com1) and the peer (Com2), in a folder of its own.
class TalvekctlProjectTest : public TalvekctlTest {
 protected:
  void SetUp() override {
    TalvekctlTest::SetUp();
    if (HasFatalFailure())
      return;
    std::string why;
    ASSERT_TRUE(ModbusPeer::CanRun(&why)) << why;
    ASSERT_TRUE(peer_.StartTcp({1})) << peer_.Error();
    ASSERT_TRUE(SUCCEEDED(platform::CoInitialize(nullptr)));
    CLSID ppi{};
    demo::ModbusDemo modbus;
    modbus.tcpPort = peer_.Port();
    const bool found =
        SUCCEEDED(platform::CLSIDFromProgID("Ostrel.S7Proto", &ppi)) &&
        SUCCEEDED(platform::CLSIDFromProgID(demo::kModbusProgId, &modbus.driverClsid));
    platform::CoUninitialize();
    ASSERT_TRUE(found);
    ASSERT_TRUE(demo::WriteDemoProject(project_.str(), ppi, &why, modbus)) << why;
    ASSERT_TRUE(platform::Registry::Instance().SetString(
        "HKEY_CURRENT_USER\\Software\\VO DAROR\\Ports", "Com1", sim_.SlavePath()));
    files_ = Snapshot();
  }

  std::vector<std::pair<std::string, std::vector<uint8_t>>> Snapshot() const {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    for (const std::string& name : testing_support::FilesIn(project_.path()))
      files.emplace_back(
          name, testing_support::ReadFileBytes(project_ / name).value_or(std::vector<uint8_t>{}));
    return files;
  }

  testing_support::TempDir project_;
  ModbusPeer peer_;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files_;
};

TEST_F(TalvekctlProjectTest, RunPrintsChangesAndStopsCleanlyOnSigtermLeavingTheProjectAlone) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  const std::string ctl = Ctl();
  const std::string folder = project_.str();
  std::vector<char*> argv = {const_cast<char*>(ctl.c_str()),    const_cast<char*>("run"),
                             const_cast<char*>(folder.c_str()), const_cast<char*>("--json"),
                             const_cast<char*>("--period"),     const_cast<char*>("20"),
                             const_cast<char*>("--stats"),      nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  // Until both devices' first values are out, then a change the simulator makes.
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool changed = false;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char buffer[4096];
      const ssize_t n = read(fds[0], buffer, sizeof buffer);
      if (n <= 0)
        break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    const bool both = out.find("\"tag\":\"加药泵频率\"") != std::string::npos &&
                      out.find("\"register\":\"V100\",\"value\":") != std::string::npos;
    if (both && !changed) {
      Set("V142", ppisim::ValueType::kWord, "4242");
      changed = true;
    }
    if (out.find("\"register\":\"V142\",\"value\":4242,\"raw\":4242,\"quality\":192") !=
        std::string::npos)
      break;
  }
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal";
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_NE(out.find("\"register\":\"V142\",\"value\":4242,\"raw\":4242,\"quality\":192"),
            std::string::npos)
      << out;
  EXPECT_EQ(Snapshot(), files_);
}

TEST_F(TalvekctlProjectTest, GetAndSetByTagNameWithTheScalingAndTheDialogsChecks) {
  const std::string folder = project_.str();
  // 出水温度: V102, raw 0..27648 is 0..100 ℃.
  RunResult r = RunProgram({Ctl(), "set", folder, "出水温度=50"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  r = RunProgram({Ctl(), "get", folder, "--json", "出水温度"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("\"value\":50,\"raw\":13824,\"quality\":192"), std::string::npos)
      << r.output;
  // Refused as the value-entry dialog refuses them.
  r = RunProgram({Ctl(), "set", folder, "加药泵频率=100"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.output.find("100 超出变量“加药泵频率”的范围,允许的值为 0 ~ 99。"), std::string::npos)
      << r.output;
  r = RunProgram({Ctl(), "set", folder, "加药泵频率=l00"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.output.find("“l00”不是整数"), std::string::npos) << r.output;
  r = RunProgram({Ctl(), "get", folder, "没有的变量"});
  EXPECT_EQ(r.exitCode, 2) << r.output;
  EXPECT_EQ(Snapshot(), files_);
}

TEST_F(TalvekctlProjectTest, TagsExportThenImportKeepsTagDatAndARefusedRowImportsNothing) {
  const std::string folder = project_.str();
  testing_support::TempDir out;
  const std::string csv = (out / "tags.csv").string();
  RunResult r = RunProgram({Ctl(), "tags", "export", folder, csv});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const std::vector<uint8_t> exported = testing_support::ReadFileBytes(out / "tags.csv").value();
  ASSERT_GT(exported.size(), 3u);
  EXPECT_EQ(std::string(exported.begin(), exported.begin() + 3), "\xEF\xBB\xBF");

  // Every row names a tag the project has: the user must say what to do with them.
  r = RunProgram({Ctl(), "tags", "import", folder, csv});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.output.find("--update"), std::string::npos) << r.output;
  r = RunProgram({Ctl(), "tags", "import", folder, csv, "--update"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(Snapshot(), files_);  // Tag.dat byte for byte as it was

  // A refused row, reported with its line; nothing imported.
  const std::string text(exported.begin(), exported.end());
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos; at += 2)
    ++lines;
  const std::string bad = text + "新变量,,不是类型\r\n";
  ASSERT_TRUE(testing_support::WriteFileBytes(out / "bad.csv", {bad.begin(), bad.end()}));
  r = RunProgram({Ctl(), "tags", "import", folder, (out / "bad.csv").string(), "--keep"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.output.find("第 " + std::to_string(lines + 1) + " 行"), std::string::npos)
      << r.output;
  EXPECT_EQ(Snapshot(), files_);
}

// The gateway against a real broker: talvekctl run --mqtt as a child process, watched by an
// independent subscriber, its writes sent by mosquitto_pub.
class TalvekctlMqttTest : public TalvekctlProjectTest {
 protected:
  static constexpr int kWaitMs = 10000;

  void SetUp() override {
    TalvekctlProjectTest::SetUp();
    if (HasFatalFailure())
      return;
    std::string why;
    ASSERT_TRUE(testing_support::MosquittoBroker::CanRun(&why)) << why;
    ASSERT_TRUE(broker_.Start()) << broker_.Error();
    ASSERT_TRUE(watch_.Start(broker_.Port(), "t/#")) << watch_.Error();
    Set("V142", ppisim::ValueType::kWord, "2024");
    ASSERT_TRUE(peer_.SetRegisters(1, testing_support::RegisterTable::kHolding, 0, {42}));
  }
  void TearDown() override {
    if (pid_ > 0)
      Stop(SIGKILL);
    TalvekctlProjectTest::TearDown();
  }

  // Starts `talvekctl run` on the demo project, publishing under "t"; its output goes to a file.
  void Run(std::vector<std::string> extra) {
    std::vector<std::string> args = {Ctl(),    "run",         project_.str(),   "--period", "20",
                                     "--mqtt", broker_.Url(), "--topic-prefix", "t"};
    args.insert(args.end(), extra.begin(), extra.end());
    namespace d = testing_support::modbus_peer_detail;
    d::Fd out(
        ::open(log_.str().append("/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(out);
    pid_ = d::Spawn(args, false, d::kDevNull, out.get(), out.get());
    ASSERT_GT(pid_, 0);
  }
  // Signals the run and waits for its end; the wait status.
  int Stop(int signal) {
    const int status = testing_support::modbus_peer_detail::EndChild(pid_, signal, 10000);
    pid_ = -1;
    return status;
  }
  std::string Output() const {
    const auto bytes = testing_support::ReadFileBytes(log_ / "out");
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  }
  std::string Simulated(const char* where, ppisim::ValueType type) {
    ppisim::Location location;
    std::string text, error;
    if (!ppisim::ParseLocation(where, &location) ||
        !sim_.GetValue(location, type, 0, &text, &error, 2))
      return "? " + error;
    return text;
  }
  // Asks for a write and returns the answer's payload.
  std::string Write(const std::string& levels, const std::string& payload) {
    if (!broker_.Publish("t/" + levels + "/set", payload))
      return "not published";
    const auto answer = watch_.WaitFor("t/" + levels + "/set/result", "", kWaitMs);
    return answer ? answer->payload : "no answer";
  }

  testing_support::MosquittoBroker broker_;
  testing_support::MqttWatcher watch_;
  testing_support::TempDir log_;
  pid_t pid_ = -1;
};

TEST_F(TalvekctlMqttTest, PublishesBothDevicesAndCarriesOutWritesWithTheDialogsRefusals) {
  Run({"--quiet", "--allow-writes"});
  ASSERT_TRUE(watch_.WaitFor("t/$status", "\"online\"", kWaitMs)) << Output();
  auto m =
      watch_.WaitFor("t/泵站PLC/批次号", "\"value\":2024,\"raw\":2024,\"quality\":192", kWaitMs);
  ASSERT_TRUE(m) << Output();
  // The time: ISO 8601 UTC with milliseconds.
  EXPECT_TRUE(std::regex_search(
      m->payload, std::regex(R"("time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"\}$)")))
      << m->payload;
  EXPECT_TRUE(watch_.WaitFor("t/水质监测仪/加药泵频率", "{\"value\":42,\"raw\":42,\"quality\":192,",
                             kWaitMs));
  EXPECT_TRUE(watch_.WaitFor("t/泵站PLC/$status", "\"status\":\"online\"", kWaitMs));

  // Plain text and JSON; the value reaches the simulator and comes back as a change.
  EXPECT_EQ(Write("泵站PLC/批次号", "4321"), "{\"ok\":true}");
  EXPECT_EQ(Simulated("V142", ppisim::ValueType::kWord), "4321");
  EXPECT_TRUE(watch_.WaitFor("t/泵站PLC/批次号", "\"value\":4321,", kWaitMs));
  EXPECT_EQ(Write("泵站PLC/出水温度", "{\"value\": 50}"), "{\"ok\":true}");
  EXPECT_EQ(Simulated("V102", ppisim::ValueType::kInt), "13824");
  // Refused as `talvekctl set` and the value-entry dialog refuse them; nothing written.
  EXPECT_EQ(Write("水质监测仪/加药泵频率", "100"),
            "{\"ok\":false,\"error\":\"100 超出变量“加药泵频率”的范围,允许的值为 0 ~ 99。\"}");
  EXPECT_EQ(peer_.GetRegisters(1, testing_support::RegisterTable::kHolding, 0, 1),
            std::vector<uint16_t>{42});
  EXPECT_NE(Write("泵站PLC/加药泵频率", "1").find("\"ok\":false"), std::string::npos);
  EXPECT_NE(Write("泵站PLC/批次号", "{\"value\":[1]}").find("\"ok\":false"), std::string::npos);

  const int status = Stop(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status)) << Output();
  EXPECT_EQ(WEXITSTATUS(status), 0) << Output();
  EXPECT_TRUE(watch_.WaitFor("t/$status", "\"offline\",\"reason\":\"stopped\"", kWaitMs));
  EXPECT_EQ(Output(), "");  // --quiet
}

TEST_F(TalvekctlMqttTest, WritesRefusedWithoutAllowWritesAndBadOptionsExitWithTwo) {
  Run({"--json"});
  ASSERT_TRUE(watch_.WaitFor("t/泵站PLC/批次号", "\"value\":2024,", kWaitMs)) << Output();
  EXPECT_NE(Write("泵站PLC/批次号", "7").find("--allow-writes"), std::string::npos);
  EXPECT_EQ(Simulated("V142", ppisim::ValueType::kWord), "2024");
  // A write left on the broker (retained) is never carried out, even when allowed.
  ASSERT_TRUE(WIFEXITED(Stop(SIGTERM))) << Output();
  EXPECT_NE(Output().find("\"register\":\"V142\",\"value\":2024"), std::string::npos);
  ASSERT_TRUE(broker_.Publish("t/泵站PLC/批次号/set", "9", /*retain=*/true));
  watch_.SkipSeen();
  Run({"--allow-writes", "--quiet"});
  ASSERT_TRUE(watch_.WaitFor("t/$status", "\"online\"", kWaitMs)) << Output();
  EXPECT_EQ(Write("泵站PLC/批次号", "8"), "{\"ok\":true}");
  EXPECT_EQ(Simulated("V142", ppisim::ValueType::kWord), "8");
  // One answer per run: to "7" and to "8".
  EXPECT_EQ(std::count_if(watch_.Seen().begin(), watch_.Seen().end(),
                          [](const auto& m) { return m.topic == "t/泵站PLC/批次号/set/result"; }),
            2);
  ASSERT_TRUE(WIFEXITED(Stop(SIGTERM))) << Output();

  // Bad broker options are bad usage; the password never shows.
  const testing_support::ScopedEnv password("TALVEK_MQTT_PASSWORD", "s3cret-word");
  const testing_support::ScopedEnv user("TALVEK_MQTT_USER", "gateway");
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--mqtt", "http://127.0.0.1"},
        {"--mqtt", "mqtt://gateway:s3cret-word@127.0.0.1"},
        {"--mqtt", "mqtt://127.0.0.1:99999"},
        {"--mqtt", broker_.Url(), "--qos", "3"},
        {"--mqtt", broker_.Url(), "--topic-prefix", "a/#"},
        {"--mqtt", "mqtts://127.0.0.1:1", "--ca", "/nonexistent.pem"},
        {"--allow-writes"},
        {"--help"}}) {
    std::vector<std::string> args = {Ctl(), "run", project_.str()};
    args.insert(args.end(), bad.begin(), bad.end());
    const RunResult r = RunProgram(args);
    EXPECT_EQ(r.exitCode, bad.back() == "--help" ? 0 : 2) << bad.front() << " " << r.output;
    EXPECT_EQ(r.output.find("s3cret"), std::string::npos) << r.output;
  }
}

TEST_F(TalvekctlMqttTest, BrokerAwayAtStartOrRestartedLosesNoLatestValueAndTheWillMarksAKill) {
  // No broker at start: not fatal, polling goes on and the gateway connects once it is there.
  broker_.Stop();
  watch_.Stop();
  Run({});
  const int64_t deadline = testing_support::modbus_peer_detail::NowMs() + kWaitMs;
  while (Output().find("the broker cannot be reached") == std::string::npos &&
         testing_support::modbus_peer_detail::NowMs() < deadline) {
    pollfd none{-1, 0, 0};
    poll(&none, 0, 20);
  }
  ASSERT_NE(Output().find("the broker cannot be reached"), std::string::npos) << Output();
  ASSERT_TRUE(broker_.Start()) << broker_.Error();
  ASSERT_TRUE(watch_.Start(broker_.Port(), "t/#")) << watch_.Error();
  ASSERT_TRUE(watch_.WaitFor("t/泵站PLC/批次号", "\"value\":2024,", kWaitMs)) << Output();

  // Changed while the broker is away: polled meanwhile, published once it is back.
  broker_.Stop();
  watch_.Stop();
  Set("V142", ppisim::ValueType::kWord, "777");
  ASSERT_TRUE(peer_.SetRegisters(1, testing_support::RegisterTable::kHolding, 0, {43}));
  ASSERT_TRUE(broker_.Start()) << broker_.Error();
  ASSERT_TRUE(watch_.Start(broker_.Port(), "t/#")) << watch_.Error();
  EXPECT_TRUE(watch_.WaitFor("t/泵站PLC/批次号", "\"value\":777,", kWaitMs)) << Output();
  EXPECT_TRUE(watch_.WaitFor("t/水质监测仪/加药泵频率", "\"value\":43,", kWaitMs)) << Output();
  EXPECT_TRUE(watch_.WaitFor("t/$status", "\"online\"", kWaitMs));

  Stop(SIGKILL);
  EXPECT_TRUE(watch_.WaitFor("t/$status", "\"offline\",\"reason\":\"connection lost\"", kWaitMs));
  // Retained: a subscriber that comes later sees the gateway offline and the last values.
  testing_support::MqttWatcher later;
  ASSERT_TRUE(later.Start(broker_.Port(), "t/#")) << later.Error();
  const auto status = later.WaitFor("t/$status", "offline", kWaitMs);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->retained);
  EXPECT_TRUE(later.WaitFor("t/泵站PLC/批次号", "\"value\":777,", kWaitMs));
}

TEST_F(TalvekctlMqttTest, MqttsTrustsTheGivenCaOnlyAndKeepsPollingWhenRefused) {
  ASSERT_TRUE(broker_.Start(/*tls=*/true)) << broker_.Error();
  ASSERT_TRUE(watch_.Start(broker_.Port(), "t/#")) << watch_.Error();
  // The test CA is not in the system's store: no connection, said once, polling goes on. Each
  // run lasts long enough for a TLS handshake and a first poll on a busy machine.
  auto run = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {Ctl(), "run",    project_.str(),   "--duration",
                                     "3",   "--mqtt", broker_.TlsUrl(), "--topic-prefix",
                                     "t"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunProgram(args);
  };
  RunResult r = run({"--json"});
  EXPECT_NE(r.output.find("the broker cannot be reached"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\"register\":\"4X1\",\"value\":42"), std::string::npos) << r.output;
  EXPECT_FALSE(watch_.WaitFor("t/$status", "", 0));
  r = run({"--quiet", "--ca", broker_.CaFile()});
  EXPECT_TRUE(watch_.WaitFor("t/水质监测仪/加药泵频率", "\"value\":42,", kWaitMs)) << r.output;
  EXPECT_TRUE(watch_.WaitFor("t/$status", "\"offline\",\"reason\":\"stopped\"", kWaitMs));
}

}  // namespace
