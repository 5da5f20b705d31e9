#include <cstdio>

int main() {
    std::fputs("chathub: not built yet\n", stderr);
    return 1;
}
