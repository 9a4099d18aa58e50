// Placeholder; the exchange simulator replaces it.
int main() { return 0; }
