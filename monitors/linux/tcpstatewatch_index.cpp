#include "tcpstatewatch_index.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tcpstatewatch {

using moncommon::side_texts;

namespace {

// The configured entries, indexed once at start-up so that a line costs a few
// look-ups instead of a comparison with every entry of every list. An entry
// is filed under the side of the socket it is compared with (a local entry
// under the local side, a foreign entry under the foreign side, an exclude
// entry under both) and under the text of that side it is compared with
// (side_field). Its text is made of upper-case hex digits (with a colon
// between address and port), so it packs into an integer without loss; a
// table text in any other form equals no entry and is not looked up.
constexpr int kLocalSide = 0;
constexpr int kForeignSide = 1;

// The entries of one record and one list that are filed under the same text.
struct posting {
    uint16_t record;  // index of the record in the record set
    bool exclude;     // exclude entries (else local or foreign entries)
    uint16_t count;   // how many
};

struct index_slot {
    uint64_t key;    // 0: empty
    uint32_t first;  // the key's postings: g_postings[first, first + count)
    uint32_t count;
};

const tcpstates_data_config* g_index_config = nullptr;
std::vector<posting> g_postings;
std::vector<index_slot> g_slots;
uint64_t g_slot_mask = 0;
unsigned g_present = 0;  // bit (side * 4 + field) for every kind of key filed
// Records with only an exclude list count every line that no entry excludes.
std::vector<uint16_t> g_exclude_only;

// Per-line tallies of the records that any entry named.
struct line_tally {
    int local;             // local entries that the local side matches
    int foreign;           // foreign entries that the foreign side matches
    int excluded_local;    // exclude entries that the local side matches
    int excluded_foreign;  // exclude entries that the foreign side matches
};
line_tally g_tally[kMaxInstances + 1];
bool g_marked[kMaxInstances + 1];
uint16_t g_touched[kMaxInstances + 1];

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // the tables and the entry texts use upper-case digits only
}

bool pack_hex(const char* text, int digits, uint64_t* value) {
    for (int i = 0; i < digits; ++i) {
        int d = hex_digit_value(text[i]);
        if (d < 0) return false;
        *value = (*value << 4) | static_cast<uint64_t>(d);
    }
    return true;
}

// Packs a text of the form of `field` (ip:port, ip or port) with its side
// into a key; false when the text is not of that form.
bool pack_key(int side, unsigned char field, const char* text, uint64_t* key) {
    uint64_t value = 0;
    bool ok = false;
    switch (field) {
        case FIELD_IP_PORT:
            ok = text[moncommon::kIpTextLen] == ':' &&
                 pack_hex(text, moncommon::kIpTextLen, &value) &&
                 pack_hex(text + moncommon::kPortTextOffset, moncommon::kPortTextLen, &value) &&
                 text[moncommon::kIpPortTextLen] == '\0';
            break;
        case FIELD_IP:
            ok = pack_hex(text, moncommon::kIpTextLen, &value) &&
                 text[moncommon::kIpTextLen] == '\0';
            break;
        case FIELD_PORT:
            ok = pack_hex(text, moncommon::kPortTextLen, &value) &&
                 text[moncommon::kPortTextLen] == '\0';
            break;
        default: break;
    }
    if (!ok) return false;
    // 48 bits of text, the field above them, the side above that; never 0.
    *key = value | (static_cast<uint64_t>(field) << 52) | (static_cast<uint64_t>(side) << 56) |
           (1ULL << 60);
    return true;
}

size_t slot_of(uint64_t key) {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ULL) >> 20) & g_slot_mask;
}

const index_slot* find_slot(uint64_t key) {
    for (size_t i = slot_of(key);; i = (i + 1) & g_slot_mask) {
        const index_slot& slot = g_slots[i];
        if (slot.key == key) return &slot;
        if (slot.key == 0) return nullptr;
    }
}

}  // namespace

void build_entry_index(const tcpstates_data_config* config) {
    struct filed {
        uint64_t key;
        posting entry;
    };
    std::vector<filed> all;
    g_exclude_only.clear();
    g_present = 0;
    auto file = [&all](int side, const char* hex, unsigned char field, int record, bool exclude) {
        uint64_t key;
        if (!pack_key(side, field, hex, &key)) return;
        all.push_back({key, {static_cast<uint16_t>(record), exclude, 1}});
        g_present |= 1u << (side * 4 + field);
    };
    for (int k = 1; k < config->num_vectors; ++k) {
        const vector_list* vec = config->vectors[k];
        for (int i = 0; i < vec->local_ip_token; ++i)
            file(kLocalSide, vec->local_hex[i], vec->local_field[i], k, false);
        for (int i = 0; i < vec->foreign_ip_token; ++i)
            file(kForeignSide, vec->foreign_hex[i], vec->foreign_field[i], k, false);
        for (int i = 0; i < vec->exclude_ip_token; ++i) {
            file(kLocalSide, vec->exclude_hex[i], vec->exclude_field[i], k, true);
            file(kForeignSide, vec->exclude_hex[i], vec->exclude_field[i], k, true);
        }
        if ((vec->ipvalues & (LOCAL_IP_ENABLE | FOREIGN_IP_ENABLE | EXCLUDE_IP_ENABLE)) ==
            EXCLUDE_IP_ENABLE)
            g_exclude_only.push_back(static_cast<uint16_t>(k));
    }
    std::sort(all.begin(), all.end(), [](const filed& a, const filed& b) {
        if (a.key != b.key) return a.key < b.key;
        if (a.entry.record != b.entry.record) return a.entry.record < b.entry.record;
        return a.entry.exclude < b.entry.exclude;
    });

    size_t slots = 16;
    while (slots < all.size() * 2) slots *= 2;
    g_slots.assign(slots, index_slot{0, 0, 0});
    g_slot_mask = slots - 1;
    g_postings.clear();
    g_postings.reserve(all.size());
    for (size_t i = 0; i < all.size();) {
        const uint32_t first = static_cast<uint32_t>(g_postings.size());
        size_t j = i;
        for (; j < all.size() && all[j].key == all[i].key; ++j) {
            const posting& p = all[j].entry;
            if (g_postings.size() > first && g_postings.back().record == p.record &&
                g_postings.back().exclude == p.exclude) {
                ++g_postings.back().count;
            } else {
                g_postings.push_back(p);
            }
        }
        size_t at = slot_of(all[i].key);
        while (g_slots[at].key != 0) at = (at + 1) & g_slot_mask;
        g_slots[at] =
            index_slot{all[i].key, first, static_cast<uint32_t>(g_postings.size() - first)};
        i = j;
    }
    g_index_config = config;
}

bool entry_index_serves(const tcpstates_data_config* config) { return g_index_config == config; }

namespace {

// Tallies the entries filed under one text of one side of the line.
void tally_side_text(int side, unsigned char field, const char* text, int* touched) {
    if ((g_present & (1u << (side * 4 + field))) == 0) return;
    uint64_t key;
    if (!pack_key(side, field, text, &key)) return;
    const index_slot* slot = find_slot(key);
    if (slot == nullptr) return;
    for (uint32_t i = slot->first; i < slot->first + slot->count; ++i) {
        const posting& p = g_postings[i];
        if (!g_marked[p.record]) {
            g_marked[p.record] = true;
            g_tally[p.record] = line_tally{0, 0, 0, 0};
            g_touched[(*touched)++] = p.record;
        }
        line_tally& t = g_tally[p.record];
        if (side == kLocalSide) {
            (p.exclude ? t.excluded_local : t.local) += p.count;
        } else {
            (p.exclude ? t.excluded_foreign : t.foreign) += p.count;
        }
    }
}

// How many times a line counts into a record, by the rule of its lists (the
// same rules as count_by_lists).
long times_counted(const vector_list* vec, const line_tally& t) {
    switch (vec->ipvalues & (LOCAL_IP_ENABLE | FOREIGN_IP_ENABLE | EXCLUDE_IP_ENABLE)) {
        case LOCAL_IP_ENABLE: return t.local;
        case FOREIGN_IP_ENABLE: return t.foreign;
        case LOCAL_IP_ENABLE | EXCLUDE_IP_ENABLE: return t.excluded_local > 0 ? 0 : t.local;
        case FOREIGN_IP_ENABLE | EXCLUDE_IP_ENABLE: return t.excluded_foreign > 0 ? 0 : t.foreign;
        case LOCAL_IP_ENABLE | FOREIGN_IP_ENABLE: return static_cast<long>(t.local) * t.foreign;
        case EXCLUDE_IP_ENABLE: return t.excluded_local > 0 || t.excluded_foreign > 0 ? 0 : 1;
        case LOCAL_IP_ENABLE | FOREIGN_IP_ENABLE | EXCLUDE_IP_ENABLE:
            return t.excluded_local > 0 || t.foreign == 0 ? 0 : t.local;
        default: return 0;
    }
}

void add_counts(vector_list* vec, unsigned char state_code, long times, uint64_t send_value,
                uint64_t receive_value) {
    if (state_code < 127) vec->con_count_arr[state_code] += static_cast<int>(times);
    // Unsigned sums wrap the same whether added once or `times` times.
    vec->recv_que_sum += receive_value * static_cast<uint64_t>(times);
    vec->send_que_sum += send_value * static_cast<uint64_t>(times);
}

}  // namespace

// Counts one table line into every record through the index.
void count_line_indexed(tcpstates_data_config* tcp_data_arr, const char* data, char state,
                        const char* send_q, const char* receive_q, int local_ip_port_offset,
                        int remote_ip_port_offset) {
    int invalid = 0;
    const uint64_t receive_value = hex_text_value(receive_q, &invalid);
    const uint64_t send_value = hex_text_value(send_q, &invalid);
    const unsigned char code = static_cast<unsigned char>(state);

    int touched = 0;
    for (uint16_t k : g_exclude_only) {
        g_marked[k] = true;
        g_tally[k] = line_tally{0, 0, 0, 0};
        g_touched[touched++] = k;
    }
    if (g_present != 0) {
        side_texts local;
        side_texts foreign;
        moncommon::copy_side_texts(data + local_ip_port_offset, &local);
        moncommon::copy_side_texts(data + remote_ip_port_offset, &foreign);
        for (unsigned char field : {FIELD_IP_PORT, FIELD_IP, FIELD_PORT}) {
            tally_side_text(kLocalSide, field, side_text(local, field), &touched);
            tally_side_text(kForeignSide, field, side_text(foreign, field), &touched);
        }
    }

    long total = 1;  // "Overall" counts every line
    add_counts(tcp_data_arr->vectors[0], code, 1, send_value, receive_value);
    for (int i = 0; i < touched; ++i) {
        const uint16_t k = g_touched[i];
        g_marked[k] = false;
        vector_list* vec = tcp_data_arr->vectors[k];
        const long times = times_counted(vec, g_tally[k]);
        if (times == 0) continue;
        add_counts(vec, code, times, send_value, receive_value);
        total += times;
    }
    // The walk reads both queue texts once per count.
    if (invalid > 0) report_invalid_hex(total * invalid);
}

}  // namespace tcpstatewatch
