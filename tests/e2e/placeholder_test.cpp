// placeholder until the first end-to-end test lands
