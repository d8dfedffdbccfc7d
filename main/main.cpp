// zeb-zudid: ICAP client daemon, started by the proxy with its configuration file.
#include <sys/stat.h>

#include "main/main.h"
#include "trace/trace.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        process_send_confirm(1, "zeb-zudid process no argument");
        trace(INFO, "zeb-zudid process no argument\n");
        icap_finish(-1);
    }
    mkdir(trace_dir(), 0755);
    if (icap_init(argv[1]) != 0) {
        process_send_confirm(1, "zeb-zudid process initialize err");
        trace(INFO, "zeb-zudid process initialize err\n");
        icap_finish(-1);
    }
    // The parent may signal as soon as it reads the confirmation, and the
    // default action of SIGHUP or SIGUSR1 would end the process.
    signal_check();
    if (process_send_confirm(1, nullptr) != 0) {
        trace(INFO, "process_send_confirm err\n");
        icap_finish(-1);
    }
    make_async_fd(0);
    make_async_fd(1);
    set_title(argv, argc, "(tolv_zudid)");
    for (;;) {
        icap_loop_pass();
    }
}
