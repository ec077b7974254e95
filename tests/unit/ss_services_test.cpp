// Service names of ports and the local ephemeral port range. The library
// keeps both in per-process caches, so every case runs in a child process of
// its own.
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>

#include <string>

#include "scache.h"
#include "sockdiag_testutil.h"
#include "temp_dir.h"

using sockdiag_test::in_child;

namespace {

// The ports from `from` on that the services database does not name.
std::vector<int> unnamed_ports(int from, int count, int step = 1) {
    std::vector<int> out;
    for (int p = from; p < 65536 && static_cast<int>(out.size()) < count; p += step)
        if (getservbyport(htons(static_cast<uint16_t>(p)), "tcp") == nullptr) out.push_back(p);
    return out;
}

// The ephemeral range is exactly lo .. hi.
void expect_range(int lo, int hi) {
    EXPECT_EQ(is_ephemeral(lo), 1);
    EXPECT_EQ(is_ephemeral(hi), 1);
    EXPECT_EQ(is_ephemeral(lo - 1), 0);
    EXPECT_EQ(is_ephemeral(hi + 1), 0);
}

void use_range_file(const TempDir& dir, const std::string& text) {
    setenv("PROC_IP_LOCAL_PORT_RANGE", dir.write("range", text).c_str(), 1);
}

TEST(ServiceNames, NamesNumbersAndTheWildcard) {
    TempDir dir;
    in_child([&] {
        use_range_file(dir, "32768 60999\n");
        EXPECT_STREQ(resolve_service(0), "*");
        const char* http = resolve_service(80);
        EXPECT_STREQ(http, "http");
        EXPECT_EQ(resolve_service(80), http);  // cached: the same text every time
        EXPECT_STREQ(resolve_service(8080), "http-alt");
        EXPECT_STREQ(__resolve_service(7), "echo");

        std::vector<int> ports = unnamed_ports(20000, 1);
        ASSERT_EQ(ports.size(), 1u);
        EXPECT_STREQ(resolve_service(ports[0]), std::to_string(ports[0]).c_str());
        EXPECT_EQ(__resolve_service(ports[0]), nullptr);
        // Ports of the ephemeral range have no name.
        EXPECT_STREQ(resolve_service(40000), "40000");
    });
}

TEST(ServiceNames, PortsOfTheEphemeralRangeHaveNoName) {
    TempDir dir;
    in_child([&] {
        use_range_file(dir, "1 1000");
        EXPECT_EQ(__resolve_service(80), nullptr);
        EXPECT_STREQ(resolve_service(80), "80");
        EXPECT_STREQ(resolve_service(8080), "http-alt");
    });
}

TEST(ServiceNames, UnnamedPortsSharingABucket) {
    TempDir dir;
    in_child([&] {
        use_range_file(dir, "32768 60999");
        // Ports 256 apart fall into the same bucket of the cache; take two
        // unnamed ones in the bucket of port 80 ("http").
        int p = -1;
        for (int c = 80 + 256 * 40; c + 256 < 32768; c += 256)
            if (getservbyport(htons(static_cast<uint16_t>(c)), "tcp") == nullptr &&
                getservbyport(htons(static_cast<uint16_t>(c + 256)), "tcp") == nullptr) {
                p = c;
                break;
            }
        ASSERT_GT(p, 0);
        int q = p + 256;
        for (int round = 0; round < 3; round++) {
            EXPECT_STREQ(resolve_service(p), std::to_string(p).c_str());
            EXPECT_STREQ(resolve_service(q), std::to_string(q).c_str());
            EXPECT_STREQ(resolve_service(80), "http");
        }
    });
}

TEST(EphemeralRange, ReadFromTheNamedFile) {
    TempDir dir;
    in_child([&] {
        use_range_file(dir, "32768 60999\n");
        expect_range(32768, 60999);
    });
}

TEST(EphemeralRange, DefaultsWithoutAReadableFile) {
    TempDir dir;
    struct Case {
        const char* what;
        const char* text;  // null: no file at all
    } cases[] = {{"missing file", nullptr},
                 {"no numbers", "abc\n"},
                 {"one number", "5000\n"},
                 {"empty", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        in_child([&] {
            if (c.text)
                use_range_file(dir, c.text);
            else
                setenv("PROC_IP_LOCAL_PORT_RANGE", (dir.path() + "/none").c_str(), 1);
            expect_range(1024, 4999);
        });
    }
}

TEST(EphemeralRange, ReadOnceAndNeverAgain) {
    TempDir dir;
    in_child([&] {
        use_range_file(dir, "garbage");
        EXPECT_EQ(is_ephemeral(2000), 1);  // defaults
        use_range_file(dir, "100 200");
        EXPECT_EQ(is_ephemeral(150), 0);
        EXPECT_EQ(is_ephemeral(2000), 1);
    });
    in_child([&] {
        // A range starting at 0 is taken as it is.
        use_range_file(dir, "0 100");
        expect_range(0, 100);
    });
}

TEST(EphemeralRange, ProcRootAndItsOverride) {
    TempDir dir;
    dir.write("sys/net/ipv4/ip_local_port_range", "2000\t3000\n");
    in_child([&] {
        unsetenv("PROC_IP_LOCAL_PORT_RANGE");
        setenv("PROC_ROOT", dir.path().c_str(), 1);
        FILE* f = generic_proc_open("PROC_IP_LOCAL_PORT_RANGE", "sys/net/ipv4/ip_local_port_range");
        ASSERT_NE(f, nullptr);
        int lo = 0, hi = 0;
        EXPECT_EQ(fscanf(f, "%d %d", &lo, &hi), 2);
        fclose(f);
        EXPECT_EQ(lo, 2000);
        EXPECT_EQ(hi, 3000);
        expect_range(2000, 3000);
    });
    in_child([&] {
        // The variable naming the file wins over the proc root.
        setenv("PROC_ROOT", dir.path().c_str(), 1);
        use_range_file(dir, "7000 8000");
        EXPECT_EQ(is_ephemeral(7500), 1);
        EXPECT_EQ(is_ephemeral(2500), 0);
    });
    in_child([&] {
        // A proc root too long for the path buffer opens nothing (a cut path
        // would name another file).
        unsetenv("PROC_IP_LOCAL_PORT_RANGE");
        setenv("PROC_ROOT", (dir.path() + "/" + std::string(120, 'x')).c_str(), 1);
        EXPECT_EQ(ephemeral_ports_open(), nullptr);
        EXPECT_EQ(is_ephemeral(4999), 1);
    });
    // The path buffer holds 126 bytes of path: a path of that length opens,
    // one byte more does not (both files exist).
    const std::string name = "sys/net/ipv4/ip_local_port_range";
    for (size_t path_len : {size_t{126}, size_t{127}}) {
        SCOPED_TRACE(path_len);
        size_t filler = path_len - dir.path().size() - 2 - name.size();
        std::string root = dir.path() + "/" + std::string(filler, 'r');
        ASSERT_EQ(root.size() + 1 + name.size(), path_len);
        dir.write(root.substr(dir.path().size() + 1) + "/" + name, "3000 3100\n");
        in_child([&] {
            unsetenv("PROC_IP_LOCAL_PORT_RANGE");
            setenv("PROC_ROOT", root.c_str(), 1);
            FILE* f = ephemeral_ports_open();
            EXPECT_EQ(f != nullptr, path_len == 126);
            if (f) fclose(f);
        });
    }
    in_child([&] {
        // Without either variable the kernel's range is used.
        unsetenv("PROC_IP_LOCAL_PORT_RANGE");
        unsetenv("PROC_ROOT");
        int lo = 0, hi = 0;
        FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fscanf(f, "%d %d", &lo, &hi), 2);
        fclose(f);
        expect_range(lo, hi);
    });
}

}  // namespace
