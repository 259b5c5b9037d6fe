function ports_agree(names, where)
  % Each name's error as uartboxdevice foresees it and as Init prints it
  % must both be the one expected (0: Init opens it).
  for i = 1:rows(names)
    name = names{i, 1};
    info = char(uartboxdevice(name));
    said = str2double(regexp(info, 'error\t(\d+)', 'tokens', 'once'));
    try
      out = evalc('uartbox(name, 9600, 8, 0, 1, 0)');
      got = 0;
    catch
      out = lasterr();
      got = -1;
    end
    clear uartbox
    if got ~= 0
      % Init's own console line, with the probe's last error.
      out = evalc('try, uartbox(name, 9600, 8, 0, 1, 0); catch, end');
      got = str2double(regexp(out, 'GetLastError = (\d+)', 'tokens', 'once'));
    end
    check(isequal(said, got, names{i, 2}), 'helper and Init agree', '%s %s: helper %d, Init %d, want %d\n%s', ...
          where, name, said, got, names{i, 2}, out);
  end
end
