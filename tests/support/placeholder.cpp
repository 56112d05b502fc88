// Keeps the test support library buildable until the harness lands here.
