function cb_lines(src, ~)
  % Keeps each line; raises on the second, which must stop neither the
  % later callbacks nor the reader.
  line = readline(src);
  src.UserData{end + 1} = line;
  if strcmp(line, '2')
    error('test:raised', 'raised on purpose');
  end
  if strcmp(line, '5')
    disp('the lines callback has finished');
  end
end
