// tcpstatewatch's index of the configured entry texts, and the pass's text
// helpers it shares.
#ifndef TRESSEL_MONITORS_TCPSTATEWATCH_INDEX_H
#define TRESSEL_MONITORS_TCPSTATEWATCH_INDEX_H

#include <cstdint>

#include "tcpstatewatch_core.h"

namespace tcpstatewatch {

// Files the configured entries of `config` for the pass; called once the
// instance definitions are parsed.
void build_entry_index(const tcpstates_data_config* config);
// True when the index was built for `config`.
bool entry_index_serves(const tcpstates_data_config* config);
// Counts one table line into every record of `tcp_data_arr` through the index.
void count_line_indexed(tcpstates_data_config* tcp_data_arr, const char* data, char state,
                        const char* send_q, const char* receive_q, int local_ip_port_offset,
                        int remote_ip_port_offset);

// Value of a hex text; a character that is no hex digit adds nothing but
// keeps the others' weights, and is counted in *invalid.
uint64_t hex_text_value(const char* hex, int* invalid);
// One " Invalid Hexadecimal Number " line for every character that is no hex digit.
void report_invalid_hex(long times);
// The text of one side of a line that an entry of form `field` is compared with.
const char* side_text(const moncommon::side_texts& side, unsigned char field);

}  // namespace tcpstatewatch

#endif
