// The navigation data server: ship sentences in on UDP 38002, vehicle sentences in on 20289,
// status queries answered on 8080. One thread, one wait, nothing allocated.
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "loop.h"

namespace {

// Nothing about the server is set from its command line: ports and sizes are fixed. Asking for
// help or the version must not start a network service (help wins when both are asked), and
// anything else is a mistake to say so about, naming it, before a socket is opened.
void answerArguments(int argc, char **argv) {
    if (argc < 2) return;
    bool help = false;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
            help = true;
        } else if (std::strcmp(arg, "--version") != 0) {
            std::fprintf(stderr,
                         "TavrinServer takes no arguments (got '%s'); try TavrinServer --help\n",
                         arg);
            std::exit(2);
        }
    }
    // Help or version that cannot be written (a full disk, a reader gone) is a failure.
    signal(SIGPIPE, SIG_IGN);
    if (help) {
        std::fputs(
            "TavrinServer is the navigation data server of a research ship and its ROV: it\n"
            "decodes the ship's NMEA sentences arriving on UDP port 38002 and the vehicle's on\n"
            "UDP port 20289, and answers status queries on UDP port 8080, on every IPv4\n"
            "address, in the foreground until it is killed. It takes no arguments. The manual\n"
            "is TavrinServer(8); deployment notes are in /usr/share/doc/tavrin-server/.\n",
            stdout);
    } else {
        std::printf("TavrinServer %s\n", TAVRIN_VERSION);
    }
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) std::exit(0);
    std::perror("TavrinServer: cannot write output");
    std::exit(1);
}

}  // namespace

int main(int argc, char **argv) {
    answerArguments(argc, argv);
    // A console reader that goes away must not take the server with it, nor one that stops
    // reading hold it up; nor may a terminal stop it for writing from the background (stty
    // tostop): the terminal lets an ignoring process write.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGTTOU, SIG_IGN);
    consoleOut console(STDOUT_FILENO, consoleOut::standardOutputHandover());

    serverState st{};
    st.shipfd = createUDPListenSocket(shipPort, inputTimeoutSeconds);
    st.rovfd = createUDPListenSocket(rovPort, inputTimeoutSeconds);

    st.serverfd = socket(AF_INET, SOCK_DGRAM, 0);
    if (st.serverfd < 0) {
        perror("socket creation failed");
        std::exit(1);
    }
    sockaddr_in servaddr{};
    servaddr.sin_family = AF_INET;
    servaddr.sin_port = htons(queryPort);
    servaddr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(st.serverfd, reinterpret_cast<sockaddr *>(&servaddr), sizeof servaddr) < 0) {
        perror("bind failed");
        std::exit(1);
    }
    // select cannot watch a descriptor beyond its set; better to stop now than never serve it.
    if (st.shipfd >= FD_SETSIZE || st.rovfd >= FD_SETSIZE || st.serverfd >= FD_SETSIZE) {
        errno = EMFILE;
        perror("select");
        std::exit(-1);
    }
    watchSockets(st);

    const hostIO io{hostClock, &console};
    for (;;) {
        if (servePass(st, io) < 0) {
            perror("select");
            std::exit(-1);
        }
    }
}
