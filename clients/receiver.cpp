#include <cstdio>

int main() {
    std::fputs("receiver: not built yet\n", stderr);
    return 1;
}
