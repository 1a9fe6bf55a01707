// Entry point placeholder; the command line and configuration come next.
int main() { return 0; }
