function s = session_state()
  % What a test must leave as it found it: the path, the current folder,
  % and the UARTBOX_ settings of the environment, set or not.
  s.path = path();
  s.folder = pwd();
  [~, env] = system('env');
  lines = strsplit(env, "\n");
  s.env = sort(lines(strncmp(lines, 'UARTBOX_', 8)));
end
