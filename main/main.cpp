// zeb-zudid: ICAP client daemon, started by the proxy with its configuration file.
int main() { return 0; }
