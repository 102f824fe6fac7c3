int dummy_placeholder_for_build = 0;
