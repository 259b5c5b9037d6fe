function cb_deleting(src, ~)
  % Deletes its own object at its first line: no call may follow.
  global cb_deleting_calls
  cb_deleting_calls = cb_deleting_calls + 1;
  readline(src);
  delete(src);
  disp('the deleting callback has finished');
end
