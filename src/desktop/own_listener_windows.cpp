#include "desktop/own_listener.h"

#include <vector>

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

namespace tv::desktop {
namespace {

// Whether one address family's table lists a listener on `port` owned by this process. An owner
// given as 0 means the system does not name owners (wine): the listener counts as ours, and the
// caller's other checks decide.
template <typename Table, typename Row>
bool table_has(ULONG family, int port, DWORD pid) {
    std::vector<unsigned char> buf(16384);
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD size = static_cast<DWORD>(buf.size());
        DWORD rc = ::GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
        if (rc == ERROR_INSUFFICIENT_BUFFER) {
            buf.resize(size + 4096);
            continue;
        }
        if (rc != NO_ERROR) return false;
        const auto* table = reinterpret_cast<const Table*>(buf.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const Row& row = table->table[i];
            if ((row.dwOwningPid == pid || row.dwOwningPid == 0) &&
                ::ntohs(static_cast<u_short>(row.dwLocalPort)) == port)
                return true;
        }
        return false;
    }
    return false;
}

}  // namespace

bool process_listens_on(int port) {
    const DWORD pid = ::GetCurrentProcessId();
    return table_has<MIB_TCPTABLE_OWNER_PID, MIB_TCPROW_OWNER_PID>(AF_INET, port, pid) ||
           table_has<MIB_TCP6TABLE_OWNER_PID, MIB_TCP6ROW_OWNER_PID>(AF_INET6, port, pid);
}

}  // namespace tv::desktop
