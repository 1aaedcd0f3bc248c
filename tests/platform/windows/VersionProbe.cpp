// A program that does nothing but carry the version resource of VersionProbe.rc.
int main() { return 0; }
