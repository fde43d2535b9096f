def pytest_configure(config):
    config.addinivalue_line("markers", "bench: benchmark printing ratios, not a test of behaviour")
