// Process entry of kestrove-decrypt (the driver is being built).
int main() { return 0; }
