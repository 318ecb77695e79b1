// The program of nivra_links_alone (cmake/nivra.cmake): its library's objects are linked in
// whole; it does nothing itself.
int main() { return 0; }
