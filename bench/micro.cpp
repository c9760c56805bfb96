// Cost of the plugin's hot paths, held against the time the same work takes
// on the serial line (115200 baud, 8N1: 11,520 bytes a second).
//
// Every case writes the real log file, line by line, into a temporary plugin
// folder on disk: that open/append/close per line is the cost to beat. The
// serial port is a counting double, so what is measured is the plugin's own
// work, not the device driver's.
#include "driver/clsOutputDriver.h"
#include "driver/modMain.h"
#include "link/HWInterface.h"
#include "platform/HostHelper.h"
#include "log/Log.h"
#include "support/TestPlatform.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace quillon::bench {
namespace {

constexpr double ByteWireMicros = 1e6 / 11520.0;          // 86.8 µs
constexpr double CommandWireMicros = 3 * ByteWireMicros;  // 260.4 µs
constexpr double Goal = 0.05;

// A port that is always there and only counts what goes out.
class CountingSerial : public SerialControl {
public:
    void setCommPort(int port) override { port_ = port; }
    int commPort() const override { return port_; }
    void setPortOpen(bool open) override { open_ = open; }
    bool portOpen() const override { return open_; }
    void output(std::span<const std::uint8_t> bytes) override { sent += bytes.size(); }
    std::vector<std::uint8_t> input() override
    {
        std::vector<std::uint8_t> out;
        out.swap(waiting_);
        return out;
    }
    void deliver(std::span<const std::uint8_t> bytes)
    {
        waiting_.assign(bytes.begin(), bytes.end());
        dataReceived();
    }
    std::size_t sent = 0;

private:
    int port_ = 1;
    bool open_ = false;
    std::vector<std::uint8_t> waiting_;
};

// The test backend with the counting port and a message box that closes at once.
class BenchPlatform : public test::TestPlatform {
public:
    std::unique_ptr<SerialControl> createSerialControl() override
    {
        auto control = std::make_unique<CountingSerial>();
        port = control.get();
        return control;
    }
    void showInformation(const std::string&, const std::string&) override { ++boxesShown; }
    CountingSerial* port = nullptr;
    long boxesShown = 0;
};

class NullHelper : public HostHelper {
public:
    void invoke(std::string_view, const std::vector<HelperArg>&) override { ++calls; }
    long calls = 0;
};

// A driver after init and Enable, as the host has it during a show.
struct RunningDriver {
    RunningDriver()
    {
        driver.init("Velomar", "Quillon.so", helper);
        driver.Enable();
    }
    ~RunningDriver() { driver.Term(); }
    BenchPlatform backend;
    std::shared_ptr<NullHelper> helper = std::make_shared<NullHelper>();
    clsOutputDriver driver;
};

// Work units per iteration and the wire time of one unit, read by the table.
void describe(benchmark::State& state, double unitsPerIteration, double wireMicrosPerUnit)
{
    state.counters["units"] = benchmark::Counter(unitsPerIteration);
    state.counters["wire_us"] = benchmark::Counter(wireMicrosPerUnit);
    state.SetItemsProcessed(static_cast<std::int64_t>(static_cast<double>(state.iterations()) * unitsPerIteration));
}

void LogLine(benchmark::State& state)
{
    BenchPlatform backend;
    const std::string message = "[HWInterface] SendCommandAddressValue: Command=72, Channel=4, Value=200";
    for (auto _ : state) {
        WriteLog(3, message);
    }
    describe(state, 1, ByteWireMicros);
}
BENCHMARK(LogLine);

void SetChannelChanged(benchmark::State& state)
{
    RunningDriver run;
    const std::size_t before = run.backend.port->sent;
    std::int32_t channel = 1;
    std::int32_t round = 0;
    for (auto _ : state) {
        std::int32_t value = 100 + (round & 1);
        std::int32_t ch = channel;
        run.driver.SetChannel(ch, value);
        if (++channel > LastChannel) {
            channel = 1;
            ++round;
        }
    }
    if (run.backend.port->sent - before != 3 * static_cast<std::size_t>(state.iterations())) {
        state.SkipWithError("not every value reached the port");
    }
    describe(state, 1, CommandWireMicros);
}
BENCHMARK(SetChannelChanged);

void SetChannelUnchanged(benchmark::State& state)
{
    RunningDriver run;
    std::int32_t first = 5;
    std::int32_t value = 200;
    run.driver.SetChannel(first, value);
    const std::size_t before = run.backend.port->sent;
    for (auto _ : state) {
        std::int32_t ch = 5;
        std::int32_t v = 200;
        run.driver.SetChannel(ch, v);
    }
    if (run.backend.port->sent != before) {
        state.SkipWithError("an unchanged value reached the port");
    }
    // The command it keeps off the line.
    describe(state, 1, CommandWireMicros);
}
BENCHMARK(SetChannelUnchanged);

// The decoder alone (HWInterface with a listener that only counts), one
// receive event per batch.
void decode(benchmark::State& state, const std::vector<std::uint8_t>& batch, int notesPerBatch)
{
    BenchPlatform backend;
    CountingSerial port;
    HWInterface link;
    long notes = 0;
    link.setNotifyHandler([&notes](std::string_view, const NotifyInfo&) { ++notes; });
    link.setComControl(&port);
    link.init();
    notes = 0;
    for (auto _ : state) {
        link.ProcessReceivedData(batch);
    }
    if (notes != notesPerBatch * static_cast<long>(state.iterations())) {
        state.SkipWithError("unexpected notifications");
    }
    describe(state, static_cast<double>(batch.size()), ByteWireMicros);
}

// A DMX-In value change per receive event: FE 04 80.
void DecodeValueMessages(benchmark::State& state) { decode(state, {0xFE, 0x04, 0x80}, 1); }
BENCHMARK(DecodeValueMessages);

// Ten value changes that arrived together.
void DecodeValueMessagesBatched(benchmark::State& state)
{
    std::vector<std::uint8_t> batch;
    for (std::uint8_t i = 0; i < 10; ++i) {
        batch.insert(batch.end(), {0xFF, i, static_cast<std::uint8_t>(i * 7)});
    }
    decode(state, batch, 10);
}
BENCHMARK(DecodeValueMessagesBatched);

// One acknowledgement per receive event ("Channel Set").
void DecodeAcknowledgements(benchmark::State& state) { decode(state, {msg::ChannelSet}, 1); }
BENCHMARK(DecodeAcknowledgements);

// The whole receive path of a DMX-In value: the control's receive event,
// the decoder, Hardware_Notify with its log lines and level-1 box (closed at
// once here), and the call into the host's helper.
void ReceivePathValueMessages(benchmark::State& state)
{
    RunningDriver run;
    const std::uint8_t batch[] = {0xFE, 0x04, 0x80};
    for (auto _ : state) {
        run.backend.port->deliver(batch);
    }
    if (run.helper->calls != state.iterations()) {
        state.SkipWithError("a value did not reach the host");
    }
    describe(state, 3, ByteWireMicros);
}
BENCHMARK(ReceivePathValueMessages);

// Prints Google Benchmark's usual lines and, at the end, one table of CPU
// time per unit against the wire time of that unit.
class TableReporter : public benchmark::ConsoleReporter {
public:
    TableReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) {
                failed_ = true;
                continue;
            }
            // With repetitions, the median stands for the case.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type != Run::RT_Iteration && !median) {
                continue;
            }
            const auto units = run.counters.find("units");
            const auto wire = run.counters.find("wire_us");
            if (units == run.counters.end() || wire == run.counters.end()) {
                continue;
            }
            const double cpuMicros =
                run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e6 / units->second.value;
            const std::string name = run.run_name.str();
            auto row = std::find_if(rows_.begin(), rows_.end(), [&](const Row& r) { return r.name == name; });
            if (row == rows_.end()) {
                rows_.push_back({name, cpuMicros, wire->second.value});
            } else if (median) {
                row->cpuMicros = cpuMicros;
            }
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\n%-28s %14s %12s %9s %6s\n", "operation", "CPU us/unit", "wire us", "ratio", "goal");
        for (const Row& row : rows_) {
            const double ratio = row.cpuMicros / row.wireMicros;
            std::printf("%-28s %14.3f %12.1f %8.2f%% %6s\n", row.name.c_str(), row.cpuMicros, row.wireMicros,
                        ratio * 100.0, ratio <= Goal ? "met" : "MISSED");
        }
        std::printf("(unit: one call, one log line, or one received byte; goal: at most %.0f%% of the wire time)\n",
                    Goal * 100.0);
        std::fflush(stdout);
    }
    bool failed() const { return failed_; }

private:
    struct Row {
        std::string name;
        double cpuMicros;
        double wireMicros;
    };
    std::vector<Row> rows_;
    bool failed_ = false;
};

}  // namespace
}  // namespace quillon::bench

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    quillon::bench::TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return reporter.failed() ? 1 : 0;
}
