// A global whose initialiser runs code: a static constructor.
int read_something();
struct counter {
    int value;
    counter() : value(read_something()) {}
};
counter instance;
int read_something() { return 42; }
