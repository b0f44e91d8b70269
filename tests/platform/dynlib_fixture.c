/* Gives the dynamic library test a function with a known result. */
int zv_fixture_answer(void);
int zv_fixture_answer(void) { return 42; }
