// A global whose initialiser must run code at start-up: a static
// constructor. The volatile read keeps any compiler from folding it away.
volatile int source = 42;
struct counter {
    int value;
    counter() : value(source) {}
};
counter instance;
