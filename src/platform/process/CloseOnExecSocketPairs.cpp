// libcurl (7.88) gives each transfer handle a socket pair to wake its own poll, opened without
// close-on-exec and out of reach of its options; our handles are pooled, so those pairs live as
// long as the process. Defined in the program itself, this socketpair() is the one every library
// of the process calls: each pair it makes is close-on-exec, and no command inherits one.
// Nothing in this program hands a socket pair to a child.

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" int socketpair(int domain, int type, int protocol, int fds[2]) noexcept {
    return static_cast<int>(::syscall(SYS_socketpair, domain, type | SOCK_CLOEXEC, protocol, fds));
}
