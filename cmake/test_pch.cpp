// The program that owns the precompiled GoogleTest headers every test program reuses.
int main() {
  return 0;
}
