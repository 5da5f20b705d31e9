#include <cstdio>

int main() {
    std::fputs("sender: not built yet\n", stderr);
    return 1;
}
