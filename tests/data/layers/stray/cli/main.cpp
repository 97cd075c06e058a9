// Fixture: a folder that is no layer.
int main() { return 0; }
