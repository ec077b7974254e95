// The host monitors' pass over the kernel's TCP tables against the kernel's
// own cost of producing those tables.
//
// Reproduce (root, for a private network namespace and enough descriptors):
//     ./build/bench/monitors_bench            # 1000, 10000 and 50000 host sockets
//     ./build/bench/monitors_bench 2000 8000  # other sizes
//
// For each size the program opens that many loopback TCP sockets (both ends of
// half as many connections over 127.0.0.1 and ::1, plus the listeners) in its
// own network namespace, then times in the same process the best of several
// runs (the least disturbed by other work on the machine) of:
//   tables      reading /proc/net/tcp and /proc/net/tcp6 whole, opened once and
//               rewound like the monitors do, looking at nothing: the floor;
//   tsw light   one interval of tcpstatewatch's real pass code with no instance
//               (the "Overall" line only);
//   tsw heavy   the same with the heaviest legal configuration: 50 instances,
//               each with 50 local and 50 foreign entries, some of which match;
//   tsw walk    the heavy configuration counted by walking every list of every
//               record for every line (the form the debug records need);
//   pp light    one interval of portpresence with one ip:port:instance entry;
//   pp heavy    portpresence with the largest list, 100 entries;
//   pp any      portpresence in any mode.
// Each configuration is timed interleaved with the floor, and its ratio is to
// the floor of its own runs (targets: light 1.2 or less, heavy 2 or less). The
// data lines of one heavy interval, indexed and walked, must be the same bytes.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "loopback_host.h"
#include "monitor_common.h"
#include "portpresence_core.h"
#include "tcpstatewatch_core.h"

namespace {

using benchhost::best;
using benchhost::now_ms;

namespace tsw = tcpstatewatch;
namespace pp = portpresence;

// Reads both tables whole into one buffer; the tables stay open between runs.
struct TableReader {
    int fds[2];
    std::vector<char> buf = std::vector<char>(1 << 17);
    TableReader() {
        fds[0] = open(moncommon::ipv4_file_name, O_RDONLY | O_CLOEXEC);
        fds[1] = open(moncommon::ipv6_file_name, O_RDONLY | O_CLOEXEC);
    }
    ~TableReader() {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
    size_t read_all() {
        size_t total = 0;
        for (int fd : fds) {
            if (fd < 0 || lseek(fd, 0, SEEK_SET) != 0) continue;
            ssize_t n;
            while ((n = read(fd, buf.data(), buf.size())) > 0) total += static_cast<size_t>(n);
        }
        return total;
    }
};

// The heaviest legal tcpstatewatch configuration: 50 instances with 50 local
// and 50 foreign entries each. Every list holds loopback addresses and ports in
// use (listeners are on ports 20000 to 20015), and mostly ports nobody uses.
std::string heavy_definitions() {
    std::string text;
    for (int k = 0; k < 50; k++) {
        std::string local, foreign;
        for (int i = 0; i < 50; i++) {
            std::string l, f;
            switch (i % 10) {
                case 0:
                    l = "127.0.0.1";
                    f = std::to_string(20000 + (k + i) % 16);
                    break;
                case 1:
                    l = std::to_string(20000 + (k + i) % 16);
                    f = "127.0.0.1";
                    break;
                case 2:
                    l = "127.0.0.1:" + std::to_string(20000 + k % 16);
                    f = "10.0.0." + std::to_string(i);
                    break;
                default:
                    l = std::to_string(1000 + k * 50 + i);
                    f = "192.168." + std::to_string(k) + "." + std::to_string(i) + ":" +
                        std::to_string(443 + i);
                    break;
            }
            local += (i ? "," : "") + l;
            foreign += (i ? "," : "") + f;
        }
        text +=
            (k ? "!" : "") + std::string("inst") + std::to_string(k) + "#" + local + "#" + foreign;
    }
    return text;
}

std::string pp_list(int entries) {
    std::string text;
    for (int i = 0; i < entries; i++)
        text += (i ? "," : "") + std::string("127.0.0.1:") + std::to_string(20000 + i) + ":svc" +
                std::to_string(i);
    return text;
}

struct Config {
    const char* name;
    std::function<void()> setup;  // builds the monitor's records
    std::function<void()> pass;   // one interval
    int runs_scale;               // 1, or fewer runs for a slow configuration
};

// One interval of tcpstatewatch into a memory stream: its data lines.
std::string tsw_interval(tsw::tcpstates_data_config* config) {
    char* text = nullptr;
    size_t len = 0;
    FILE* mem = open_memstream(&text, &len);
    FILE* previous = moncommon::out_override;
    moncommon::out_override = mem;
    tsw::run_interval(config);
    moncommon::out_override = previous;
    fclose(mem);
    std::string lines(text, len);
    free(text);
    return lines;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<size_t> sizes;
    for (int i = 1; i < argc; i++) sizes.push_back(static_cast<size_t>(atol(argv[i])));
    if (sizes.empty()) sizes = {1000, 10000, 50000};
    std::sort(sizes.begin(), sizes.end());

    if (geteuid() != 0 || !benchhost::private_net()) {
        fprintf(stderr, "monitors_bench needs root for a private network namespace\n");
        return 1;
    }
    FILE* devnull = fopen("/dev/null", "w");
    if (devnull == nullptr) return 1;

    // The monitors' own start-up: tables opened once, with their stream buffers.
    tsw::init_mon();
    pp::init_mon();
    TableReader reader;

    std::string tsw_text;  // the -c text; the records point into it
    tsw::tcpstates_data_config tsw_config{};
    auto tsw_setup = [&](const std::string& definitions, bool walk) {
        tsw_text = definitions;
        tsw::parse_and_fill_structure(tsw_text.data(), &tsw_config, definitions.empty() ? 0 : 1);
        tsw::walk_every_list = walk;
    };
    std::string pp_text;
    int pp_count = 0;
    int pp_any = 0;
    auto pp_setup = [&](const std::string& entries) {
        pp::release_data();
        pp::port_index = 1;
        pp_text = entries;
        pp_any = pp::set_ip_port(pp_text.data(), &pp_count);
        if (pp_any) pp_count = pp::kAnyModeRecords;
    };
    const std::string heavy = heavy_definitions();
    const std::vector<Config> configs = {
        {"tsw light", [&] { tsw_setup("", false); }, [&] { tsw::run_interval(&tsw_config); }, 1},
        {"tsw heavy", [&] { tsw_setup(heavy, false); }, [&] { tsw::run_interval(&tsw_config); }, 1},
        {"tsw walk", [&] { tsw_setup(heavy, true); }, [&] { tsw::run_interval(&tsw_config); }, 8},
        {"pp light", [&] { pp_setup("127.0.0.1:20000:web"); },
         [&] { pp::run_interval(pp_count, pp_any); }, 1},
        {"pp heavy", [&] { pp_setup(pp_list(100)); }, [&] { pp::run_interval(pp_count, pp_any); },
         1},
        {"pp any", [&] { pp_setup("any"); }, [&] { pp::run_interval(pp_count, pp_any); }, 1},
    };

    printf("%8s  %-10s %10s %10s %7s\n", "sockets", "pass", "tables ms", "pass ms", "ratio");
    benchhost::Host host;
    for (size_t size : sizes) {
        host.grow(size);
        const int runs = size >= 50000 ? 11 : 31;

        // The heavy configuration's data lines, indexed and walked, in one table state.
        tsw_setup(heavy, false);
        const std::string indexed = tsw_interval(&tsw_config);
        tsw::walk_every_list = true;
        const std::string walked = tsw_interval(&tsw_config);

        moncommon::out_override = devnull;
        for (const Config& c : configs) {
            c.setup();
            const int n = std::max(3, runs / c.runs_scale);
            std::vector<double> floor, pass;
            reader.read_all();  // warm up
            c.pass();
            for (int r = 0; r < n; r++) {
                double t0 = now_ms();
                reader.read_all();
                double t1 = now_ms();
                c.pass();
                double t2 = now_ms();
                floor.push_back(t1 - t0);
                pass.push_back(t2 - t1);
            }
            printf("%8zu  %-10s %10.2f %10.2f %7.2f\n", host.sockets, c.name, best(floor),
                   best(pass), best(pass) / best(floor));
            fflush(stdout);
        }
        moncommon::out_override = nullptr;
        printf("%8zu  heavy data lines indexed and walked: %s (%zu bytes)\n", host.sockets,
               indexed == walked ? "same" : "DIFFERENT", indexed.size());
        fflush(stdout);
    }
    fclose(devnull);
    return 0;
}
