"""Key handling and signing (stand-in for the maker's module); nothing runs at import."""
