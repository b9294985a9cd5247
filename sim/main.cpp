#include <cstdio>

int main() {
    std::fputs("tqx520-sim: not built yet\n", stderr);
    return 1;
}
